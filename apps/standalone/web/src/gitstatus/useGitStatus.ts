import { useEffect, useState } from "react";
import { EMPTY_GIT_STATUS, subscribeGitStatus, type PageGitStatus } from "./gitStatusCache";

/** The shared git status of a path (none: the empty status), current while mounted. */
export function useGitStatus(path: string | null): PageGitStatus {
  const [status, setStatus] = useState<PageGitStatus>(EMPTY_GIT_STATUS);
  useEffect(() => {
    setStatus(EMPTY_GIT_STATUS);
    if (!path) return;
    let alive = true;
    let end: (() => void) | null = null;
    subscribeGitStatus(path, (s) => alive && setStatus(s)).then(
      (stop) => {
        if (alive) end = stop;
        else stop();
      },
      () => alive && setStatus(EMPTY_GIT_STATUS),
    );
    return () => {
      alive = false;
      end?.();
    };
  }, [path]);
  return status;
}
