// Which records were already passed on, by id, with the version last passed; bounded, the
// oldest forgotten first.
export class RememberedChanges {
  private seen = new Map<string, string>();
  constructor(private readonly max: number) {}

  changed(id: string, version: string): boolean {
    if (this.seen.get(id) === version) return false;
    this.seen.delete(id);
    this.seen.set(id, version);
    if (this.seen.size > this.max) this.seen.delete(this.seen.keys().next().value as string);
    return true;
  }
}
