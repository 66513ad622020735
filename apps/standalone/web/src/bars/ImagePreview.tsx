// A pasted image, shown until closed by its button, by Escape or by a click outside the picture.
import "./bars.css";
import { ImageOff, X } from "lucide-react";
import { useEffect, useState } from "react";
import { call } from "../ipc";
import { formatSize } from "./attachments";

const MIME: Record<string, string> = { svg: "image/svg+xml", jpg: "image/jpeg", tif: "image/tiff" };
const mimeOf = (path: string) => {
  const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
  return MIME[ext] ?? `image/${ext}`;
};

// The application serves no local files to the page, so the picture is read as bytes (which
// also gives its size) and shown from a blob address, which the policy admits for images.
function usePicture(path: string) {
  const [pic, setPic] = useState<{ url: string; size: number } | null | "failed">(null);
  useEffect(() => {
    let url: string | null = null;
    let alive = true;
    setPic(null);
    call("fs_read_bytes", { path }).then(
      (bytes) => {
        if (!alive) return;
        url = URL.createObjectURL(new Blob([new Uint8Array(bytes)], { type: mimeOf(path) }));
        setPic({ url, size: bytes.length });
      },
      (e) => {
        console.error("[corvel] image preview read failed", e);
        if (alive) setPic("failed");
      },
    );
    return () => {
      alive = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [path]);
  return pic;
}

export function ImagePreview({ path, onClose }: { path: string; onClose(): void }) {
  const pic = usePicture(path);
  useEffect(() => {
    // Taken before a focused terminal sees it: the preview is on top of everything.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      onClose();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onClose]);
  const name = path.slice(path.lastIndexOf("/") + 1);
  const loaded = pic !== null && pic !== "failed";
  return (
    <div className="corvel-preview" role="dialog" aria-label="Image preview" onClick={(e) => (e.target as Element).tagName !== "IMG" && onClose()}>
      <button type="button" className="corvel-preview-close" aria-label="close" onClick={onClose} autoFocus>
        <X size={14} aria-hidden /> Close (Esc)
      </button>
      {loaded ? (
        <img className="corvel-preview-img" src={pic.url} alt={name} />
      ) : (
        <div className="corvel-preview-none" aria-hidden>
          {pic === "failed" && <ImageOff size={28} strokeWidth={1.5} />}
        </div>
      )}
      <div className="corvel-preview-caption">
        <strong>{name}</strong>
        <span title={path}>{loaded ? formatSize(pic.size) : path}</span>
      </div>
    </div>
  );
}
