// A typed key-value store with expiry, written for the elision tests:
// interfaces, generics, abstract classes, overloads, enums, namespaces.

export interface Clock {
  now(): number;
}

export enum Outcome {
  Hit = "hit",
  Miss = "miss",
  Expired = "expired",
}

type Entry<V> = { value: V; expires: number; size: number };

export abstract class Sized {
  abstract size(): number;

  describe(): string {
    const bytes = this.size();
    const unit = bytes >= 1024 ? "KiB" : "B";
    const shown = bytes >= 1024 ? (bytes / 1024).toFixed(1) : String(bytes);
    return `${shown} ${unit}`;
  }
}

export class Store<K extends string, V> extends Sized {
  private readonly entries = new Map<K, Entry<V>>();
  private total = 0;
  private onEvict: (key: K) => void = () => {};

  constructor(
    private readonly clock: Clock,
    private readonly limit: number,
    private readonly measure: (value: V) => number = () => 1,
  ) {
    super();
  }

  size(): number {
    return this.total;
  }

  get(key: K): V | undefined;
  get(key: K, fallback: V): V;
  get(key: K, fallback?: V): V | undefined {
    const entry = this.entries.get(key);
    if (entry === undefined) return fallback;
    if (entry.expires <= this.clock.now()) {
      this.delete(key);
      return fallback;
    }
    this.entries.delete(key);
    this.entries.set(key, entry);
    return entry.value;
  }

  set(key: K, value: V, ttl: number): Outcome {
    const size = this.measure(value);
    const previous = this.entries.get(key);
    if (previous !== undefined) {
      this.total -= previous.size;
      this.entries.delete(key);
    }
    this.entries.set(key, { value, expires: this.clock.now() + ttl, size });
    this.total += size;
    this.evict();
    return previous === undefined ? Outcome.Miss : Outcome.Hit;
  }

  delete(key: K): boolean {
    const entry = this.entries.get(key);
    if (entry === undefined) {
      return false;
    }
    this.total -= entry.size;
    this.entries.delete(key);
    this.onEvict(key);
    return true;
  }

  listen(callback: (key: K) => void): void {
    this.onEvict = callback;
  }

  private evict(): void {
    for (const [key] of this.entries) {
      if (this.total <= this.limit) break;
      this.delete(key);
    }
  }
}

export namespace Clocks {
  export const system: Clock = {
    now: () => Date.now() / 1000,
  };

  export function fixed(at: number): Clock {
    let current = at;
    return {
      now() {
        return current;
      },
    };
  }
}

export async function warm<K extends string, V>(
  store: Store<K, V>,
  load: (key: K) => Promise<V>,
  keys: readonly K[],
): Promise<number> {
  let loaded = 0;
  for (const key of keys) {
    const value = await load(key);
    store.set(key, value, 60);
    loaded += 1;
  }
  return loaded;
}

export const byteLength = (text: string): number => new TextEncoder().encode(text).length;

declare function external(name: string): void;

export default function report<K extends string, V>(store: Store<K, V>): string {
  const lines: string[] = [];
  lines.push(`size ${store.describe()}`);
  lines.push(`entries ${store.size()}`);
  lines.push("end");
  return lines.join("\n");
}
