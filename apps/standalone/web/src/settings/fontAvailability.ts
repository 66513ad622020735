// Which of the font presets the desktop really has. The page cannot list the desktop's
// fonts, but it can tell whether a family draws: text set in it, with a fallback behind it,
// measures differently from the fallback alone (tried against two fallbacks, for the case
// where the family happens to be one of them).
import { FONT_PRESETS, type FontPreset } from "./customization";

export type Measure = (font: string) => number | null;

const SAMPLE = "mmmmmmmmmmlli10OQ@#WXgy";

function canvasMeasure(): Measure {
  let ctx: CanvasRenderingContext2D | null = null;
  return (font) => {
    try {
      if (!ctx) ctx = document.createElement("canvas").getContext("2d");
      if (!ctx) return null;
      ctx.font = font;
      return ctx.measureText(SAMPLE).width;
    } catch {
      return null;
    }
  };
}

// The family a preset names first: the one its label promises.
export const presetFamily = (p: FontPreset): string => p.stack.split(",")[0].trim().replace(/^"|"$/g, "");

// True when the family draws; also true when nothing can be measured (no canvas), so the page
// never marks fonts it could not look at.
export function familyInstalled(family: string, measure: Measure = canvasMeasure()): boolean {
  for (const fallback of ["monospace", "serif"]) {
    const alone = measure(`72px ${fallback}`);
    const tried = measure(`72px "${family}", ${fallback}`);
    if (alone === null || tried === null) return true;
    if (Math.abs(alone - tried) > 0.5) return true;
  }
  return false;
}

let known: Set<string> | null = null;

// The ids of the presets whose own family is installed; asked once per page.
export function installedPresetIds(measure?: Measure): Set<string> {
  if (known && !measure) return known;
  const m = measure ?? canvasMeasure();
  const ids = new Set(FONT_PRESETS.filter((p) => familyInstalled(presetFamily(p), m)).map((p) => p.id));
  if (!measure) known = ids;
  return ids;
}

// The font a new user starts with: the first preset that is installed, else the first one
// (whose stack ends in the desktop's monospace font, as the settings then say).
export function defaultFontId(installed: Set<string>): string {
  return FONT_PRESETS.find((p) => installed.has(p.id))?.id ?? FONT_PRESETS[0].id;
}
