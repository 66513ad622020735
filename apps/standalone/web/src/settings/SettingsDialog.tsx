import * as Dialog from "@radix-ui/react-dialog";
import { RotateCcw, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { appShortcuts, currentPlatformIsMac } from "../ui/keys";
import {
  BACKGROUND_PRESETS,
  buildTerminalTheme,
  clampFontSize,
  DEFAULT_CUSTOMIZATION,
  FONT_PRESETS,
  getFontPreset,
  TERMINAL_FONT_SIZE_MAX,
  TERMINAL_FONT_SIZE_MIN,
  THEME_PRESETS,
  typedFontSize,
  type Customization,
  type FontPreset,
} from "./customization";
import { defaultFontId, installedPresetIds } from "./fontAvailability";
import { appearanceWord, readThemeChoice, type AppearanceWord } from "./themeChoice";
import { useTheme } from "./ThemeProvider";

// The defaults with a font this desktop has (the first installed preset).
export function installedDefaults(): Customization {
  return { ...DEFAULT_CUSTOMIZATION, fontId: defaultFontId(installedPresetIds()) };
}

// What the font field says under its label: the preset's own words, unless the desktop lacks
// its font, which the terminal then does not draw in.
export function fontDetail(font: FontPreset, installed: boolean, mac: boolean): string {
  if (!installed) return "Not installed: the terminal draws in the next font of its list";
  if (!mac && font.id === "sf-mono") return "Apple's terminal font";
  return font.description;
}

export interface SettingsDialogProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  settings: Customization;
  onPreview(c: Customization | null): void;
  onSave(c: Customization): void;
  notifyOnAgentFinish: boolean;
  onNotifyOnAgentFinishChange?: (on: boolean) => void;
}

function Field({ label, detail, htmlFor, children }: { label: string; detail: string; htmlFor?: string; children: React.ReactNode }) {
  return (
    <div className="corvel-field">
      <div className="corvel-field-head">
        <label htmlFor={htmlFor} className="corvel-field-label">
          {label}
        </label>
        <span className="corvel-field-detail">{detail}</span>
      </div>
      {children}
    </div>
  );
}

// The field keeps the text as typed while it is edited; a size in range takes effect at
// once, and leaving the field brings it back to the size in effect.
function SizeField({ value, onChange }: { value: number; onChange(size: number): void }) {
  const [text, setText] = useState(String(value));
  useEffect(() => {
    setText((t) => (typedFontSize(t) === value ? t : String(value)));
  }, [value]);
  return (
    <input
      id="corvel-set-size"
      type="number"
      className="corvel-number"
      min={TERMINAL_FONT_SIZE_MIN}
      max={TERMINAL_FONT_SIZE_MAX}
      step={1}
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        const n = typedFontSize(e.target.value);
        if (n !== null && n !== value) onChange(n);
      }}
      onBlur={() => {
        const n = typedFontSize(text) ?? clampFontSize(text === "" ? value : text);
        setText(String(n));
        if (n !== value) onChange(n);
      }}
    />
  );
}

function Preview({ draft }: { draft: Customization }) {
  const { drawnAppearance } = useTheme();
  const theme = buildTerminalTheme(draft, drawnAppearance);
  const stack = getFontPreset(draft.fontId).stack;
  return (
    <div className="corvel-settings-preview">
      <div className="corvel-field-label">Preview</div>
      <div className="corvel-app-bg corvel-preview-window" data-corvel-background={draft.backgroundId} style={{ fontFamily: stack, fontSize: draft.fontSize, lineHeight: 1.35 }}>
        <div className="corvel-preview-side">
          <span />
          <span />
        </div>
        <div className="corvel-preview-panes">
          {[0, 1, 2, 3].map((i) => (
            <div key={i} className="corvel-preview-pane" style={{ background: theme.background }}>
              {i === 0 && (
                <>
                  <div style={{ color: "var(--accent)" }}>~/Builds/osmira</div>
                  <div style={{ color: theme.foreground }}>pnpm typecheck</div>
                  <div style={{ color: "var(--fg-muted)" }}>
                    AaBbGg 0123456789 <span>{"{}[]"}</span>
                    <span>{" => !="}</span>
                  </div>
                </>
              )}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}

export function SettingsDialog(props: SettingsDialogProps) {
  const { open, onOpenChange, settings, onPreview, onSave } = props;
  const { setTheme } = useTheme();
  const [appearance, setAppearance] = useState<AppearanceWord>(() => appearanceWord(readThemeChoice()));
  const [draft, setDraft] = useState<Customization>(settings);
  const previewRef = useRef(onPreview);
  previewRef.current = onPreview;

  useEffect(() => {
    if (open) setDraft({ ...settings });
  }, [open, settings]);

  useEffect(() => {
    previewRef.current(open ? draft : null);
  }, [open, draft]);

  const cancel = () => {
    onPreview(null);
    setDraft({ ...settings });
    onOpenChange(false);
  };
  const save = () => {
    onSave(draft);
    onPreview(null);
    onOpenChange(false);
  };
  const set = (patch: Partial<Customization>) => setDraft((d) => ({ ...d, ...patch }));
  const keys = appShortcuts(currentPlatformIsMac());
  const font = getFontPreset(draft.fontId);
  const installed = installedPresetIds();
  const themePreset = THEME_PRESETS.find((t) => t.id === draft.themeId) ?? THEME_PRESETS[0];
  const bgPreset = BACKGROUND_PRESETS.find((b) => b.id === draft.backgroundId) ?? BACKGROUND_PRESETS[0];

  return (
    <Dialog.Root open={open} onOpenChange={(o) => (o ? onOpenChange(true) : cancel())}>
      <Dialog.Portal>
        <Dialog.Overlay className="corvel-dialog-overlay" />
        <Dialog.Content
          className="corvel-dialog corvel-settings"
          aria-describedby="corvel-settings-desc"
          onOpenAutoFocus={(e) => {
            // The first field, not the reset button, takes the focus.
            e.preventDefault();
            document.getElementById("corvel-set-appearance")?.focus();
          }}
        >
          <header className="corvel-dialog-head">
            <div>
              <Dialog.Title className="corvel-dialog-title">Settings</Dialog.Title>
              <Dialog.Description id="corvel-settings-desc" className="corvel-dialog-sub">
                Appearance, terminal font, size, theme, background, and notifications.
              </Dialog.Description>
            </div>
            <div className="corvel-dialog-tools">
              <button type="button" className="corvel-iconbtn" aria-label="Reset customization draft" title="Reset" onClick={() => setDraft(installedDefaults())}>
                <RotateCcw size={15} />
              </button>
              <button type="button" className="corvel-iconbtn" aria-label="Close" onClick={cancel}>
                <X size={16} />
              </button>
            </div>
          </header>
          <div className="corvel-settings-body">
            <div className="corvel-settings-fields">
              <Field label="Appearance" detail={currentPlatformIsMac() ? "Follows macOS by default" : "Follows the system by default"} htmlFor="corvel-set-appearance">
                <select
                  id="corvel-set-appearance"
                  className="corvel-select"
                  value={appearance}
                  onChange={(e) => {
                    const word = e.target.value as AppearanceWord;
                    setAppearance(word);
                    setTheme(word);
                  }}
                >
                  <option value="system">System</option>
                  <option value="light">Light</option>
                  <option value="dark">Dark</option>
                </select>
              </Field>
              {props.onNotifyOnAgentFinishChange && (
                <label className="corvel-box corvel-check">
                  <span>
                    <span className="corvel-field-label">Notifications</span>
                    <span className="corvel-check-text">Notify on agent-run finish</span>
                  </span>
                  <input type="checkbox" checked={props.notifyOnAgentFinish} onChange={(e) => props.onNotifyOnAgentFinishChange?.(e.target.checked)} />
                </label>
              )}
              <Field label="Font" detail={fontDetail(font, installed.has(font.id), currentPlatformIsMac())} htmlFor="corvel-set-font">
                <select id="corvel-set-font" className="corvel-select" style={{ fontFamily: font.stack }} value={draft.fontId} onChange={(e) => set({ fontId: e.target.value })}>
                  {FONT_PRESETS.map((f) => (
                    <option key={f.id} value={f.id}>
                      {installed.has(f.id) ? f.label : `${f.label} (not installed)`}
                    </option>
                  ))}
                </select>
              </Field>
              <Field label="Size" detail={`${draft.fontSize}px`} htmlFor="corvel-set-size">
                <div className="corvel-size-row">
                  <input
                    type="range"
                    aria-label="Font size"
                    min={TERMINAL_FONT_SIZE_MIN}
                    max={TERMINAL_FONT_SIZE_MAX}
                    step={1}
                    value={draft.fontSize}
                    onChange={(e) => set({ fontSize: clampFontSize(e.target.value) })}
                  />
                  <SizeField value={draft.fontSize} onChange={(fontSize) => set({ fontSize })} />
                </div>
              </Field>
              <Field label="Theme" detail={themePreset.description} htmlFor="corvel-set-theme">
                <select id="corvel-set-theme" className="corvel-select" value={draft.themeId} onChange={(e) => set({ themeId: e.target.value })}>
                  {THEME_PRESETS.map((t) => (
                    <option key={t.id} value={t.id}>
                      {t.label}
                    </option>
                  ))}
                </select>
              </Field>
              <div className="corvel-box">
                <div className="corvel-field-label">Keyboard</div>
                <dl className="corvel-keys">
                  {[
                    [keys.newTab, " New tab"],
                    [keys.closePane, " Close pane / tab"],
                    [keys.splitRight, " Split right"],
                    [keys.splitDown, " Split down"],
                    [keys.palette, " Command palette"],
                    [keys.switchTab, " Switch tab"],
                    [keys.save, " Save file"],
                  ].map(([k, t]) => (
                    <div key={t}>
                      <kbd>{k}</kbd>
                      <span>{t}</span>
                    </div>
                  ))}
                </dl>
              </div>
              <Field label="Background" detail={bgPreset.description} htmlFor="corvel-set-bg">
                <select id="corvel-set-bg" className="corvel-select" value={draft.backgroundId} onChange={(e) => set({ backgroundId: e.target.value })}>
                  {BACKGROUND_PRESETS.map((b) => (
                    <option key={b.id} value={b.id}>
                      {b.label}
                    </option>
                  ))}
                </select>
              </Field>
            </div>
            <Preview draft={draft} />
          </div>
          <footer className="corvel-dialog-foot">
            <button type="button" className="corvel-btn" onClick={cancel}>
              Cancel
            </button>
            <button type="button" className="corvel-btn corvel-btn--primary" onClick={save}>
              Save
            </button>
          </footer>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
