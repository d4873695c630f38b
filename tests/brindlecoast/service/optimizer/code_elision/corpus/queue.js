'use strict';
// A small job queue with retries, written for the elision tests: classes,
// generators, closures, object literals with function values, callbacks.

const EventEmitter = require('events');

const DEFAULTS = {
  attempts: 3,
  delay: 50,
  'on-error': function (err) {
    console.error('job failed', err);
    return false;
  },
  format(job) {
    const id = job.id.toString(16);
    const label = job.name || 'anonymous';
    const state = job.done ? 'done' : 'pending';
    return `${id}:${label}:${state}`;
  },
};

function* idGenerator(start) {
  let next = start;
  while (true) {
    const reset = yield next;
    next = reset === undefined ? next + 1 : reset;
  }
}

async function sleep(ms) {
  return new Promise((resolve) => {
    setTimeout(resolve, ms);
  });
}

class Queue extends EventEmitter {
  #jobs = [];
  #ids = idGenerator(1);
  static create(options) { return new Queue(options); }

  constructor(options = {}) {
    super();
    this.options = Object.assign({}, DEFAULTS, options);
    this.running = false;
    this.handlers = new Map();
    this.stats = { ok: 0, failed: 0, retried: 0 };
  }

  register(name, handler) {
    if (typeof handler !== 'function') {
      throw new TypeError(`handler for ${name} is not a function`);
    }
    this.handlers.set(name, handler);
    return this;
  }

  push(name, payload) {
    const job = { id: this.#ids.next().value, name, payload, attempts: 0, done: false };
    this.#jobs.push(job);
    this.emit('queued', job);
    return job.id;
  }

  async run() {
    this.running = true;
    while (this.running && this.#jobs.length > 0) {
      const job = this.#jobs.shift();
      try {
        await this.#attempt(job);
        this.stats.ok += 1;
      } catch (err) {
        this.stats.failed += 1;
        this.options['on-error'](err);
      }
    }
    this.running = false;
    this.emit('drained', this.stats);
  }

  async #attempt(job) {
    const handler = this.handlers.get(job.name);
    if (!handler) throw new Error(`no handler for ${job.name}`);
    for (;;) {
      job.attempts += 1;
      try {
        const result = await handler(job.payload);
        job.done = true;
        return result;
      } catch (err) {
        if (job.attempts >= this.options.attempts) throw err;
        this.stats.retried += 1;
        await sleep(this.options.delay * job.attempts);
      }
    }
  }

  stop() { this.running = false; }

  describe() {
    return this.#jobs.map((job) => this.options.format(job)).join('\n');
  }
}

const summarize = (queue) => {
  const { ok, failed, retried } = queue.stats;
  const total = ok + failed;
  const rate = total === 0 ? 0 : ok / total;
  return { total, rate, retried };
};

const double = (x) => x * 2;

module.exports = {
  Queue,
  summarize,
  double,
  onEvents(queue, events) {
    for (const [name, listener] of Object.entries(events)) {
      queue.on(name, listener);
      queue.emit('listening', name);
    }
    return queue;
  },
};

if (require.main === module) {
  const queue = Queue.create({ attempts: 2 });
  queue.register('echo', async (payload) => {
    await sleep(1);
    console.log(payload);
    return payload;
  });
  queue.push('echo', 'hello');
  queue.run().then(() => {
    const report = summarize(queue);
    console.log(JSON.stringify(report));
    process.exitCode = report.rate === 1 ? 0 : 1;
  });
}
