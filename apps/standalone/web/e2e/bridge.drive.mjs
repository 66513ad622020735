import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { openPage, start, stop } from "./harness.mjs";

before(start);
after(stop);

describe("bridge", () => {
  it("hands the page a reply's keys in the order the native text has them", async () => {
    const reply = { name: "osmira", id: "ws-1", path: "/w", last_opened_at: 3, nested: { z: 1, a: 2 } };
    const { page, context } = await openPage({ replies: { db_workspace_upsert_from_dialog: reply } }, { record: false });
    const keys = await page.evaluate(async () => {
      const r = await window.__CORVEL__.invoke("db_workspace_upsert_from_dialog", { path: "/w", name: "osmira" });
      return [Object.keys(r), Object.keys(r.nested)];
    });
    assert.deepEqual(keys, [["name", "id", "path", "last_opened_at", "nested"], ["z", "a"]]);
    await context.close();
  });

  // The dialog plugin's message arguments as the native plugin refuses them, word for word: the
  // fake must not answer what the real window would refuse.
  it("the message box refuses what the native plugin refuses", async () => {
    const { page, context } = await openPage({ dialogReplies: ["Keep"] }, { record: false });
    const cases = [
      [{ title: "t" }, "dialog message needs a message"],
      [{ message: 3 }, "invalid message for dialog message: expected a string"],
      [{ message: "m", kind: "loud" }, 'unknown dialog kind "loud": expected info, warning or error'],
      [{ message: "m", buttons: [] }, "invalid buttons for dialog message: expected a list of labels"],
      [{ message: "m", buttons: { OkCancelCustom: ["Discard", "Cancel"] } }, "invalid buttons for dialog message: expected a list of labels"],
      [{ message: "m", buttons: "OkCancel" }, "invalid buttons for dialog message: expected a list of labels"],
      [{ message: "m", buttons: ["ok", ""] }, "invalid buttons for dialog message: every label must be a text"],
      [{ message: "m", buttons: ["Discard", "Cancel"] }, "dialog answer for message is not one of its buttons: \"Keep\""],
    ];
    const answers = await page.evaluate(async (list) => {
      const out = [];
      for (const [args] of list) out.push(await window.__CORVEL__.invoke("plugin:dialog|message", args).then((v) => ({ ok: v }), (e) => String(e)));
      return out;
    }, cases);
    assert.deepEqual(answers, cases.map(([, error]) => error));
    const closed = await page.evaluate(() => window.__CORVEL__.invoke("plugin:dialog|message", { message: "m", buttons: ["Discard", "Cancel"] }));
    assert.equal(closed, "Cancel");
    await context.close();
  });
});
