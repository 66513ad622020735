// Monaco from the bundle: one shared load, its language workers started from our own assets
// by label, and the editor theme that follows the terminal customization.
import type * as MonacoApi from "monaco-editor";
import type { Customization } from "../settings/customization";
import { buildEditorTheme, editorThemeName } from "./monacoThemes";

export type Monaco = typeof MonacoApi;

type WorkerCtor = new () => Worker;

/** The worker starter for a language label; every label Monaco does not serve apart gets the base worker. */
export function workerKindForLabel(label: string): "json" | "css" | "html" | "ts" | "editor" {
  switch (label) {
    case "json":
      return "json";
    case "css":
    case "scss":
    case "less":
      return "css";
    case "html":
    case "handlebars":
    case "razor":
      return "html";
    case "typescript":
    case "javascript":
      return "ts";
    default:
      return "editor";
  }
}

let loading: Promise<Monaco> | null = null;

async function load(): Promise<Monaco> {
  // Each worker is its own script among the page's assets (Vite's ?worker), so the policy's
  // worker-src 'self' admits it and nothing comes from a network.
  const [monaco, react, editorWorker, jsonWorker, cssWorker, htmlWorker, tsWorker] = await Promise.all([
    import("monaco-editor"),
    import("@monaco-editor/react"),
    import("monaco-editor/editor/editor.worker.js?worker"),
    import("monaco-editor/language/json/json.worker.js?worker"),
    import("monaco-editor/language/css/css.worker.js?worker"),
    import("monaco-editor/language/html/html.worker.js?worker"),
    import("monaco-editor/language/typescript/ts.worker.js?worker"),
  ]);
  const ctors: Record<ReturnType<typeof workerKindForLabel>, WorkerCtor> = {
    editor: editorWorker.default,
    json: jsonWorker.default,
    css: cssWorker.default,
    html: htmlWorker.default,
    ts: tsWorker.default,
  };
  (self as unknown as { MonacoEnvironment: unknown }).MonacoEnvironment = {
    getWorker: (_id: string, label: string) => new ctors[workerKindForLabel(label)](),
  };
  singleFileDiagnostics(monaco);
  react.loader.config({ monaco });
  return monaco;
}

/**
 * The TypeScript worker sees one file, never the workspace around it, so what it says about
 * names from elsewhere (relative imports, the project's packages and globals, its compiler
 * settings) would mark correct code wrong. Only the file's own syntax is checked.
 */
export function singleFileDiagnostics(monaco: Pick<Monaco, "typescript">): void {
  for (const defaults of [monaco.typescript.typescriptDefaults, monaco.typescript.javascriptDefaults]) {
    defaults.setDiagnosticsOptions({ noSemanticValidation: true, noSyntaxValidation: false, noSuggestionDiagnostics: true });
    // TSX and JSX files parse as they are written.
    defaults.setCompilerOptions({ ...defaults.getCompilerOptions(), jsx: monaco.typescript.JsxEmit.Preserve, allowNonTsExtensions: true });
  }
}

/** The Monaco interface; every call shares the first load. A failed load may be tried again. */
export function getMonaco(): Promise<Monaco> {
  if (!loading) {
    loading = load();
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}

/** Defines and selects the editor theme of the customization; answers its name. */
export async function configureMonacoTheme(c: Pick<Customization, "themeId">): Promise<string> {
  const monaco = await getMonaco();
  const name = editorThemeName(c.themeId);
  monaco.editor.defineTheme(name, buildEditorTheme(c.themeId));
  monaco.editor.setTheme(name);
  return name;
}
