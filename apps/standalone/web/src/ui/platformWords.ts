// Words that name the desktop's own parts: a Mac has a Finder and System Settings panes for
// its permissions; a Linux desktop has a file manager and none of those panes.
import { currentPlatformIsMac } from "./keys";

export interface PlatformWords {
  openInFileManager: string;
  revealFolder: string;
  revealFolderDetail: string;
  aboutDetail: string;
  // The About dialog's permissions card (a Mac's System Settings panes).
  hasPrivacyPanes: boolean;
}

export function platformWords(mac: boolean = currentPlatformIsMac()): PlatformWords {
  return mac
    ? {
        openInFileManager: "Open in Finder",
        revealFolder: "Reveal in Finder",
        revealFolderDetail: "Open current directory in Finder",
        aboutDetail: "Version and macOS permissions",
        hasPrivacyPanes: true,
      }
    : {
        openInFileManager: "Open in file manager",
        revealFolder: "Open in file manager",
        revealFolderDetail: "Open current directory in the file manager",
        aboutDetail: "Version and licenses",
        hasPrivacyPanes: false,
      };
}
