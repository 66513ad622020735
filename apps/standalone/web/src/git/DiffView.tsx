import { DiffEditor } from "@monaco-editor/react";
import { readCustomization } from "../settings/customization";
import { editorThemeName } from "../editor/monacoThemes";
import { diffLanguage } from "../editor/languages";

export default function DiffView({ file, original, modified }: { file: string; original: string; modified: string }) {
  return (
    <DiffEditor
      original={original}
      modified={modified}
      language={diffLanguage(file)}
      theme={editorThemeName(readCustomization().themeId)}
      loading={null}
      options={{
        readOnly: true,
        renderSideBySide: true,
        minimap: { enabled: false },
        fontSize: 12,
        scrollBeyondLastLine: false,
        automaticLayout: true,
        renderOverviewRuler: false,
      }}
    />
  );
}
