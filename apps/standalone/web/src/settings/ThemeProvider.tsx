import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import type { TerminalTheme } from "./themes";
import {
  appearanceOf,
  appearanceWord,
  choiceFromDefault,
  nextChoice,
  readThemeChoice,
  sameChoice,
  themeOfChoice,
  writeThemeChoice,
  type AppearanceWord,
  type ThemeChoice,
} from "./themeChoice";

interface ThemeContextValue {
  theme: TerminalTheme;
  setTheme(next: AppearanceWord | TerminalTheme): void;
  appearance: AppearanceWord;
  // The appearance the page is drawn in now (the root's data-corvel-appearance).
  drawnAppearance: "dark" | "light";
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

const darkQuery = (): MediaQueryList | null => {
  try {
    return typeof window !== "undefined" && window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  } catch {
    return null;
  }
};
// Without a way to ask, the page is dark.
const prefersDark = (): boolean => darkQuery()?.matches ?? true;

export function ThemeProvider({ children, defaultChoice }: { children: ReactNode; defaultChoice?: string | TerminalTheme }) {
  const [choice, setChoice] = useState<ThemeChoice>(() => readThemeChoice() ?? choiceFromDefault(defaultChoice));
  const [dark, setDark] = useState(prefersDark);

  useEffect(() => {
    if (appearanceWord(choice) !== "system") return;
    const q = darkQuery();
    if (!q) return;
    const onChange = () => setDark(q.matches);
    setDark(q.matches);
    q.addEventListener("change", onChange);
    return () => q.removeEventListener("change", onChange);
  }, [choice]);

  const theme = useMemo(() => themeOfChoice(choice, dark), [choice, dark]);

  const drawnAppearance = appearanceOf(choice, theme, dark);
  useEffect(() => {
    document.documentElement.setAttribute("data-corvel-appearance", drawnAppearance);
  }, [drawnAppearance]);

  const setTheme = useCallback((next: AppearanceWord | TerminalTheme) => {
    setChoice((current) => {
      const c = nextChoice(current, next);
      if (sameChoice(c, current)) return current;
      writeThemeChoice(c);
      return c;
    });
  }, []);

  const value = useMemo(
    () => ({ theme, setTheme, appearance: appearanceWord(choice), drawnAppearance }),
    [theme, setTheme, choice, drawnAppearance],
  );
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const ctx = useContext(ThemeContext);
  if (!ctx)
    throw new Error(
      "useTheme() must be used inside a <ThemeProvider>. Wrap your app (or the subtree using <Terminal />) with <ThemeProvider> from @corvel/ui.",
    );
  return ctx;
}
