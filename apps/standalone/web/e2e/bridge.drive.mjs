import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { openPage, start, stop } from "./harness.mjs";

before(start);
after(stop);

describe("bridge", () => {
  it("hands the page a reply's keys in the order the native text has them", async () => {
    const reply = { name: "osmira", id: "ws-1", path: "/w", last_opened_at: 3, nested: { z: 1, a: 2 } };
    const { page, context } = await openPage({ replies: { db_workspace_upsert: reply } });
    const keys = await page.evaluate(async () => {
      const r = await window.__CORVEL__.invoke("db_workspace_upsert", { path: "/w", name: "osmira" });
      return [Object.keys(r), Object.keys(r.nested)];
    });
    assert.deepEqual(keys, [["name", "id", "path", "last_opened_at", "nested"], ["z", "a"]]);
    await context.close();
  });
});
