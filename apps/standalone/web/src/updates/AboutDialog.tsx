// The product, its running version and the Full Disk Access entry.
import "./updates.css";
import { ExternalLink, ShieldCheck, X } from "lucide-react";
import { useEffect, useState } from "react";
import { platformWords } from "../ui/platformWords";
import { call } from "../ipc";
import { BUILD_VERSION, LICENSES_HREF, openLicenses, readAppVersion } from "./appVersion";

export interface AboutDialogProps {
  open: boolean;
  onOpenChange(open: boolean): void;
}

export function AboutDialog({ open, onOpenChange }: AboutDialogProps) {
  const [version, setVersion] = useState(BUILD_VERSION);
  useEffect(() => {
    if (!open) return;
    let alive = true;
    void readAppVersion().then((v) => alive && v && setVersion(v));
    return () => {
      alive = false;
    };
  }, [open]);
  if (!open) return null;
  const close = () => onOpenChange(false);
  return (
    <div className="corvel-about-layer">
      <section className="corvel-about" role="dialog" aria-modal="true" aria-labelledby="corvel-about-title">
        <header className="corvel-dialog-head">
          <div>
            <h2 id="corvel-about-title" className="corvel-about-title">
              Osmira
            </h2>
            <p className="corvel-dialog-sub">Version {version}</p>
          </div>
          <button type="button" className="corvel-iconbtn" aria-label="Close" title="Close" onClick={close}>
            <X size={16} aria-hidden />
          </button>
        </header>
        {platformWords().hasPrivacyPanes && (
          <div className="corvel-about-body">
            <div className="corvel-about-card">
              <div className="corvel-about-card-title">
                <ShieldCheck size={15} className="corvel-about-accent" aria-hidden />
                macOS Permissions
              </div>
              <div className="corvel-about-row">
                <div>
                  <div className="corvel-about-label">Full Disk Access</div>
                  <div className="corvel-about-muted">Manual</div>
                </div>
                <button
                  type="button"
                  className="corvel-btn corvel-about-open"
                  onClick={() => void call("macos_open_privacy_settings", { kind: "full-disk-access" }).catch(() => undefined)}
                >
                  Open <ExternalLink size={13} aria-hidden />
                </button>
              </div>
            </div>
          </div>
        )}
        <footer className="corvel-about-foot">
          <a
            href={LICENSES_HREF}
            target="_blank"
            rel="noreferrer"
            className="corvel-about-link"
            onClick={(e) => {
              e.preventDefault();
              openLicenses();
            }}
          >
            Open-source licenses
          </a>
          <button type="button" className="corvel-btn corvel-btn--primary" onClick={close}>
            Done
          </button>
        </footer>
      </section>
    </div>
  );
}
