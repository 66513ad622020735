// The page's lint: TypeScript's recommended rules and React's rules of hooks, over the page's
// sources and its browser drives. `npm run lint` allows no warning.
import { defineConfig } from "eslint/config";
import js from "@eslint/js";
import globals from "globals";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

// The page's folders from the bottom up. A folder imports only the folders of the rows below
// its own, never a neighbour of its row or anything above; App.tsx and main.tsx compose them all.
// app/ holds the action table and the chrome, which the palette and the toolbar read.
const LAYERS = [
  ["ipc"],
  ["testing"],
  ["ui"],
  ["gitstatus"],
  ["settings"],
  ["terminal"],
  ["layout"],
  ["workspaces"],
  ["editor"],
  ["snapshot"],
  ["git"],
  ["app"],
  ["bars", "palette", "updates"],
];

const layerRules = LAYERS.flatMap((row, level) =>
  row.map((folder) => {
    const above = [...LAYERS.slice(level + 1).flat(), ...row.filter((f) => f !== folder)];
    return {
      files: [`src/${folder}/**/*.{ts,tsx}`],
      rules: {
        "no-restricted-imports": [
          "error",
          {
            patterns: above.map((f) => ({
              group: [`../${f}`, `../${f}/*`],
              message: `${folder}/ sits below ${f}/ (eslint.config.js, LAYERS): move what both need down instead.`,
            })),
          },
        ],
      },
    };
  }),
);

export default defineConfig(
  { ignores: ["node_modules/**", "dist/**"] },
  {
    files: ["src/**/*.{ts,tsx}", "vite.config.ts"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended, reactHooks.configs.flat.recommended],
    languageOptions: { ecmaVersion: 2022, globals: globals.browser },
    rules: {
      // These four check that components suit the React Compiler, which the page does not use.
      // They reject patterns the page relies on by design: a ref that holds the latest props
      // for long-lived terminal and editor objects, and a reset of loaded state when its key
      // changes. The rules of hooks and the dependency check stay on.
      "react-hooks/refs": "off",
      "react-hooks/set-state-in-effect": "off",
      "react-hooks/purity": "off",
      "react-hooks/immutability": "off",
      // A record without one key is written as `const { key: _, ...rest } = record`, and a
      // type guard that admits everything names its parameter `_`.
      "@typescript-eslint/no-unused-vars": ["error", { ignoreRestSiblings: true, argsIgnorePattern: "^_" }],
    },
  },
  ...layerRules,
  {
    // The drives run in Node and hand functions to the browser (page.evaluate), so both sets
    // of globals are in scope.
    files: ["e2e/**/*.{js,mjs}", "scripts/**/*.mjs", "eslint.config.js"],
    extends: [js.configs.recommended],
    languageOptions: { ecmaVersion: 2022, sourceType: "module", globals: { ...globals.node, ...globals.browser } },
    rules: { "no-unused-vars": ["error", { ignoreRestSiblings: true, argsIgnorePattern: "^_" }] },
  },
  { linterOptions: { reportUnusedDisableDirectives: "error" } },
);
