// The Monaco editor of one open file; loaded only once Monaco itself is there.
import Editor from "@monaco-editor/react";
import type { Customization } from "../settings/customization";
import { getFontPreset } from "../settings/customization";
import { editorThemeName } from "./monacoThemes";
import { editorLanguage } from "./languages";
import { useEditorStore, type Buffer } from "./editorStore";

interface Props {
  buffer: Buffer;
  customization: Customization;
}

export default function CodeEditor({ buffer, customization }: Props) {
  const size = customization.fontSize;
  return (
    <Editor
      path={`${buffer.workspaceRoot}/${buffer.path}`}
      value={buffer.content}
      language={editorLanguage(buffer.path)}
      theme={editorThemeName(customization.themeId)}
      onChange={(v) => useEditorStore.getState().updateBuffer(buffer.id, v ?? "")}
      onMount={(editor) => editor.focus()}
      loading={null}
      options={{
        automaticLayout: true,
        accessibilitySupport: "on",
        ariaLabel: buffer.name ? `Editing ${buffer.name}` : "Code editor",
        cursorBlinking: "smooth",
        fontFamily: getFontPreset(customization.fontId).stack,
        fontSize: size,
        fontLigatures: false,
        formatOnPaste: false,
        formatOnType: false,
        lineHeight: Math.round(size * 1.55),
        minimap: { enabled: true, side: "right", renderCharacters: false, size: "proportional" },
        padding: { top: 12, bottom: 12 },
        renderLineHighlight: "line",
        scrollBeyondLastLine: false,
        smoothScrolling: true,
        tabSize: 2,
        wordWrap: "off",
      }}
    />
  );
}
