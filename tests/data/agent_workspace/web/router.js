'use strict';

// A small request router for the dashboard's HTTP server: routes with named
// parameters, middleware chains, query and cookie parsing, request bodies,
// content negotiation, static files with ranges and validators, cross-origin
// requests, rate limits, signed sessions, access logs and error pages.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { URL } = require('url');

const METHODS = ['GET', 'HEAD', 'POST', 'PUT', 'PATCH', 'DELETE', 'OPTIONS'];
const DEFAULT_LIMITS = { maxParams: 32, maxQueryPairs: 256, maxPathLength: 2048 };
const MIME_TYPES = {
  '.css': 'text/css; charset=utf-8',
  '.csv': 'text/csv; charset=utf-8',
  '.html': 'text/html; charset=utf-8',
  '.ico': 'image/x-icon',
  '.js': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.map': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.txt': 'text/plain; charset=utf-8',
  '.woff2': 'font/woff2',
};

class RouteError extends Error {
  constructor(status, message, details) {
    super(message);
    this.name = 'RouteError';
    this.status = status;
    this.details = details || {};
  }
}

function compilePattern(pattern, options) {
  const limits = Object.assign({}, DEFAULT_LIMITS, options || {});
  if (typeof pattern !== 'string' || pattern.length === 0) {
    throw new TypeError('a route pattern must be a non-empty string');
  }
  if (pattern[0] !== '/') {
    throw new TypeError('a route pattern must start with "/": ' + pattern);
  }
  const names = [];
  let source = '^';
  let index = 0;
  while (index < pattern.length) {
    const char = pattern[index];
    if (char === ':') {
      let end = index + 1;
      while (end < pattern.length && /[A-Za-z0-9_]/.test(pattern[end])) {
        end += 1;
      }
      const name = pattern.slice(index + 1, end);
      if (name.length === 0) {
        throw new TypeError('a parameter without a name in ' + pattern);
      }
      if (names.includes(name)) {
        throw new TypeError('the parameter "' + name + '" appears twice in ' + pattern);
      }
      names.push(name);
      if (names.length > limits.maxParams) {
        throw new RangeError('too many parameters in ' + pattern);
      }
      const optional = pattern[end] === '?';
      source += optional ? '(?:([^/]+))?' : '([^/]+)';
      index = optional ? end + 1 : end;
      continue;
    }
    if (char === '*') {
      names.push('rest');
      source += '(.*)';
      index += 1;
      continue;
    }
    source += char.replace(/[.+^${}()|[\]\\]/g, '\\$&');
    index += 1;
  }
  source += '/?$';
  return { regex: new RegExp(source), names, pattern };
}

function parseQuery(search, limits) {
  const result = Object.create(null);
  if (!search || search === '?') {
    return result;
  }
  const text = search[0] === '?' ? search.slice(1) : search;
  const pairs = text.split('&');
  if (pairs.length > limits.maxQueryPairs) {
    throw new RouteError(414, 'too many query parameters', { count: pairs.length });
  }
  for (const pair of pairs) {
    if (pair.length === 0) {
      continue;
    }
    const equals = pair.indexOf('=');
    const rawKey = equals === -1 ? pair : pair.slice(0, equals);
    const rawValue = equals === -1 ? '' : pair.slice(equals + 1);
    let key;
    let value;
    try {
      key = decodeURIComponent(rawKey.replace(/\+/g, ' '));
      value = decodeURIComponent(rawValue.replace(/\+/g, ' '));
    } catch (error) {
      throw new RouteError(400, 'a query parameter is not valid percent-encoding', { pair });
    }
    if (key === '__proto__' || key === 'constructor') {
      continue;
    }
    if (key in result) {
      const existing = result[key];
      result[key] = Array.isArray(existing) ? existing.concat(value) : [existing, value];
    } else {
      result[key] = value;
    }
  }
  return result;
}

// Cookie header values as the browser sent them: the first of two cookies
// with one name wins (the more specific path comes first), a quoted value
// loses its quotes, and a value that is not valid percent-encoding is kept
// as it came rather than failing the request.
function parseCookies(header, limits) {
  const cookies = Object.create(null);
  if (typeof header !== 'string' || header.length === 0) {
    return cookies;
  }
  const maxCookies = (limits && limits.maxCookies) || 64;
  let count = 0;
  let index = 0;
  while (index < header.length) {
    let end = header.indexOf(';', index);
    if (end === -1) {
      end = header.length;
    }
    const equals = header.indexOf('=', index);
    if (equals === -1 || equals > end) {
      index = end + 1;
      continue;
    }
    const name = header.slice(index, equals).trim();
    let value = header.slice(equals + 1, end).trim();
    index = end + 1;
    if (name.length === 0 || name in cookies) {
      continue;
    }
    if (name === '__proto__' || name === 'constructor') {
      continue;
    }
    if (value.length >= 2 && value[0] === '"' && value[value.length - 1] === '"') {
      value = value.slice(1, -1);
    }
    if (value.includes('%')) {
      try {
        value = decodeURIComponent(value);
      } catch (error) {
        // Kept as sent: another application on the host may own the cookie.
      }
    }
    cookies[name] = value;
    count += 1;
    if (count >= maxCookies) {
      break;
    }
  }
  return cookies;
}

const COOKIE_NAME = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
const COOKIE_VALUE = /^[\x21\x23-\x2b\x2d-\x3a\x3c-\x5b\x5d-\x7e]*$/;

function serializeCookie(name, value, options) {
  const settings = options || {};
  if (!COOKIE_NAME.test(name)) {
    throw new TypeError('a cookie name may not contain separators: ' + name);
  }
  const encoded = encodeURIComponent(String(value));
  if (!COOKIE_VALUE.test(encoded)) {
    throw new TypeError('a cookie value that cannot be sent: ' + name);
  }
  const parts = [name + '=' + encoded];
  if (settings.maxAge !== undefined) {
    const seconds = Math.floor(Number(settings.maxAge));
    if (!Number.isFinite(seconds)) {
      throw new TypeError('maxAge must be a number of seconds');
    }
    parts.push('Max-Age=' + seconds);
  }
  if (settings.expires) {
    if (!(settings.expires instanceof Date) || Number.isNaN(settings.expires.getTime())) {
      throw new TypeError('expires must be a valid date');
    }
    parts.push('Expires=' + settings.expires.toUTCString());
  }
  if (settings.domain) {
    if (!/^\.?[A-Za-z0-9.-]+$/.test(settings.domain)) {
      throw new TypeError('a cookie domain with characters a host name cannot hold');
    }
    parts.push('Domain=' + settings.domain);
  }
  parts.push('Path=' + (settings.path || '/'));
  if (settings.httpOnly !== false) {
    parts.push('HttpOnly');
  }
  if (settings.secure) {
    parts.push('Secure');
  }
  if (settings.sameSite) {
    const sameSite = String(settings.sameSite).toLowerCase();
    if (sameSite === 'strict') {
      parts.push('SameSite=Strict');
    } else if (sameSite === 'lax') {
      parts.push('SameSite=Lax');
    } else if (sameSite === 'none') {
      if (!settings.secure) {
        throw new TypeError('SameSite=None needs a secure cookie');
      }
      parts.push('SameSite=None');
    } else {
      throw new TypeError('unknown SameSite value ' + settings.sameSite);
    }
  }
  return parts.join('; ');
}

function negotiate(acceptHeader, available) {
  if (!acceptHeader) {
    return available[0];
  }
  const ranges = acceptHeader
    .split(',')
    .map((part, order) => {
      const [type, ...params] = part.trim().split(';');
      let quality = 1;
      for (const param of params) {
        const [name, value] = param.trim().split('=');
        if (name === 'q') {
          const parsed = Number.parseFloat(value);
          quality = Number.isFinite(parsed) ? Math.min(Math.max(parsed, 0), 1) : 0;
        }
      }
      return { type: type.trim().toLowerCase(), quality, order };
    })
    .filter((range) => range.quality > 0)
    .sort((a, b) => b.quality - a.quality || a.order - b.order);
  for (const range of ranges) {
    for (const type of available) {
      if (range.type === type || range.type === '*/*') {
        return type;
      }
      const [major] = type.split('/');
      if (range.type === major + '/*') {
        return type;
      }
    }
  }
  return null;
}

// The byte ranges a Range header asks of a file of `size` bytes, sorted and
// merged, or undefined when the header is absent or of another unit (the
// whole file is sent then). Ranges that all lie past the end make a 416;
// more than `maxRanges` of them are refused outright, since a client that
// asks for hundreds of small pieces of one file is probing, not reading.
function parseRange(header, size, maxRanges) {
  if (typeof header !== 'string' || !header.startsWith('bytes=')) {
    return undefined;
  }
  const limit = maxRanges || 8;
  const specs = header.slice(6).split(',');
  if (specs.length > limit) {
    throw new RouteError(416, 'too many ranges', { count: specs.length });
  }
  const ranges = [];
  for (const spec of specs) {
    const text = spec.trim();
    const dash = text.indexOf('-');
    if (dash === -1) {
      throw new RouteError(416, 'a range without a dash', { range: text });
    }
    const first = text.slice(0, dash);
    const last = text.slice(dash + 1);
    let start;
    let end;
    if (first === '') {
      const suffix = Number.parseInt(last, 10);
      if (!/^\d+$/.test(last) || suffix === 0) {
        throw new RouteError(416, 'a bad suffix range', { range: text });
      }
      start = Math.max(size - suffix, 0);
      end = size - 1;
    } else {
      if (!/^\d+$/.test(first) || (last !== '' && !/^\d+$/.test(last))) {
        throw new RouteError(416, 'a range that is not two numbers', { range: text });
      }
      start = Number.parseInt(first, 10);
      end = last === '' ? size - 1 : Math.min(Number.parseInt(last, 10), size - 1);
      if (end < start) {
        throw new RouteError(416, 'a range that ends before it starts', { range: text });
      }
    }
    if (start < size) {
      ranges.push({ start, end });
    }
  }
  if (ranges.length === 0) {
    throw new RouteError(416, 'no range lies within the file', { size });
  }
  ranges.sort((a, b) => a.start - b.start);
  const merged = [ranges[0]];
  for (const range of ranges.slice(1)) {
    const previous = merged[merged.length - 1];
    if (range.start <= previous.end + 1) {
      previous.end = Math.max(previous.end, range.end);
    } else {
      merged.push(range);
    }
  }
  return merged;
}

function etagFor(stats) {
  return 'W/"' + stats.size.toString(16) + '-' + Math.floor(stats.mtimeMs).toString(16) + '"';
}

// Static files under `root`. The path is decoded once and resolved against
// the root; anything that leaves it, names a dot file or holds a NUL is a
// 404, so a probe learns nothing about the disk. Conditional requests are
// answered from the size and modification time.
function serveStatic(root, options) {
  const settings = Object.assign({ index: 'index.html', maxAge: 3600, immutable: /\.[0-9a-f]{8,}\./ }, options);
  const base = path.resolve(root);
  return async (context, next) => {
    if (context.method !== 'GET' && context.method !== 'HEAD') {
      return next();
    }
    let relative;
    try {
      relative = decodeURIComponent(context.params.rest || context.path);
    } catch (error) {
      throw new RouteError(400, 'the path is not valid percent-encoding');
    }
    if (relative.includes('\0') || relative.split('/').some((part) => part.startsWith('.') && part !== '')) {
      throw new RouteError(404, 'no such file');
    }
    let file = path.resolve(base, '.' + path.posix.normalize('/' + relative));
    if (file !== base && !file.startsWith(base + path.sep)) {
      throw new RouteError(404, 'no such file');
    }
    let stats;
    try {
      stats = await fs.promises.stat(file);
      if (stats.isDirectory()) {
        file = path.join(file, settings.index);
        stats = await fs.promises.stat(file);
      }
    } catch (error) {
      if (error.code === 'ENOENT' || error.code === 'ENOTDIR') {
        return next();
      }
      throw error;
    }
    if (!stats.isFile()) {
      return next();
    }
    const etag = etagFor(stats);
    const modified = new Date(Math.floor(stats.mtimeMs / 1000) * 1000);
    const cacheControl = settings.immutable.test(path.basename(file))
      ? 'public, max-age=31536000, immutable'
      : 'public, max-age=' + settings.maxAge;
    const headers = {
      'accept-ranges': 'bytes',
      'cache-control': cacheControl,
      'content-type': MIME_TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream',
      etag,
      'last-modified': modified.toUTCString(),
    };
    const ifNoneMatch = context.headers['if-none-match'];
    const ifModifiedSince = context.headers['if-modified-since'];
    const notModified = ifNoneMatch
      ? ifNoneMatch.split(',').some((tag) => tag.trim() === etag || tag.trim() === '*')
      : ifModifiedSince !== undefined && Date.parse(ifModifiedSince) >= modified.getTime();
    if (notModified) {
      return { status: 304, type: null, body: '', headers };
    }
    const ifRange = context.headers['if-range'];
    const rangeHeader = ifRange === undefined || ifRange === etag ? context.headers.range : undefined;
    const ranges = parseRange(rangeHeader, stats.size);
    if (ranges === undefined || ranges.length > 1) {
      const body = context.method === 'HEAD' ? '' : fs.createReadStream(file);
      return { status: 200, type: headers['content-type'], body, headers, length: stats.size };
    }
    const [{ start, end }] = ranges;
    headers['content-range'] = 'bytes ' + start + '-' + end + '/' + stats.size;
    const body = context.method === 'HEAD' ? '' : fs.createReadStream(file, { start, end });
    return { status: 206, type: headers['content-type'], body, headers, length: end - start + 1 };
  };
}

// Cross-origin requests from the origins listed (exact strings, or regular
// expressions for preview deployments). A preflight is answered here and
// goes no further; a request from an origin not listed goes on without the
// headers, and the browser refuses it.
function cors(options) {
  const settings = Object.assign(
    { origins: [], methods: ['GET', 'HEAD', 'POST'], headers: ['content-type'], credentials: false, maxAge: 600 },
    options,
  );
  if (settings.credentials && settings.origins.includes('*')) {
    throw new TypeError('credentials cannot be allowed for every origin');
  }
  const allowed = (origin) =>
    settings.origins.some((candidate) =>
      candidate instanceof RegExp ? candidate.test(origin) : candidate === '*' || candidate === origin,
    );
  const allowMethods = settings.methods.map((method) => method.toUpperCase()).join(', ');
  const allowHeaders = settings.headers.map((header) => header.toLowerCase());
  return async (context, next) => {
    const origin = context.headers.origin;
    if (!origin || !allowed(origin)) {
      return next();
    }
    const headers = {
      'access-control-allow-origin': settings.origins.includes('*') ? '*' : origin,
      vary: 'Origin',
    };
    if (settings.credentials) {
      headers['access-control-allow-credentials'] = 'true';
    }
    const requested = context.headers['access-control-request-method'];
    if (context.method === 'OPTIONS' && requested) {
      const asked = String(context.headers['access-control-request-headers'] || '')
        .split(',')
        .map((header) => header.trim().toLowerCase())
        .filter((header) => header.length > 0);
      const refused = asked.filter((header) => !allowHeaders.includes(header));
      if (refused.length > 0) {
        throw new RouteError(403, 'headers not allowed across origins', { headers: refused.join(', ') });
      }
      headers['access-control-allow-methods'] = allowMethods;
      headers['access-control-allow-headers'] = allowHeaders.join(', ');
      headers['access-control-max-age'] = String(settings.maxAge);
      return { status: 204, type: null, body: '', headers };
    }
    const response = (await next()) || { status: 204, type: null, body: '' };
    response.headers = Object.assign({}, response.headers, headers);
    if (settings.exposeHeaders) {
      response.headers['access-control-expose-headers'] = settings.exposeHeaders.join(', ');
    }
    return response;
  };
}

// A token bucket per client: `burst` requests at once, refilled at `rate`
// per second. Buckets live in a map bounded by `maxClients`; when it is
// full the bucket untouched longest goes, so a flood of new addresses costs
// memory in proportion to the bound and not to the flood.
function rateLimit(options) {
  const settings = Object.assign({ rate: 10, burst: 20, maxClients: 10000, now: Date.now }, options);
  if (!(settings.rate > 0) || !(settings.burst >= 1)) {
    throw new RangeError('a rate limit needs a positive rate and a burst of at least one');
  }
  const keyOf =
    settings.key ||
    ((context) => {
      const forwarded = settings.trustProxy ? context.headers['x-forwarded-for'] : undefined;
      return forwarded ? forwarded.split(',')[0].trim() : context.remoteAddress || 'unknown';
    });
  const buckets = new Map();
  const take = (key) => {
    const now = settings.now();
    let bucket = buckets.get(key);
    if (bucket) {
      buckets.delete(key);
      const elapsed = Math.max(now - bucket.updated, 0) / 1000;
      bucket.tokens = Math.min(settings.burst, bucket.tokens + elapsed * settings.rate);
      bucket.updated = now;
    } else {
      bucket = { tokens: settings.burst, updated: now };
      if (buckets.size >= settings.maxClients) {
        buckets.delete(buckets.keys().next().value);
      }
    }
    buckets.set(key, bucket);
    if (bucket.tokens < 1) {
      return { ok: false, retryAfter: Math.ceil((1 - bucket.tokens) / settings.rate), left: 0 };
    }
    bucket.tokens -= 1;
    return { ok: true, retryAfter: 0, left: Math.floor(bucket.tokens) };
  };
  const middleware = async (context, next) => {
    const verdict = take(keyOf(context));
    const headers = {
      'ratelimit-limit': String(settings.burst),
      'ratelimit-remaining': String(verdict.left),
    };
    if (!verdict.ok) {
      headers['retry-after'] = String(verdict.retryAfter);
      const error = new RouteError(429, 'too many requests', { retry_after: verdict.retryAfter });
      error.headers = headers;
      throw error;
    }
    const response = (await next()) || { status: 204, type: null, body: '' };
    response.headers = Object.assign({}, response.headers, headers);
    return response;
  };
  middleware.size = () => buckets.size;
  return middleware;
}

// The request body, read in full up to `limit` bytes and parsed by its
// content type: JSON (strict: an object or array at the top), a form, or
// text; anything else stays a Buffer. A body over the limit stops being
// read at once, so a large upload costs at most `limit` bytes of memory.
async function readBody(stream, headers, options) {
  const settings = Object.assign({ limit: 1 << 20, types: ['application/json', 'application/x-www-form-urlencoded'] }, options);
  const declared = headers['content-length'];
  if (declared !== undefined) {
    const length = Number(declared);
    if (!Number.isSafeInteger(length) || length < 0) {
      throw new RouteError(400, 'a bad content-length', { value: declared });
    }
    if (length > settings.limit) {
      throw new RouteError(413, 'the request body is too large', { limit: settings.limit });
    }
  }
  const chunks = [];
  let received = 0;
  for await (const chunk of stream) {
    received += chunk.length;
    if (received > settings.limit) {
      stream.destroy();
      throw new RouteError(413, 'the request body is too large', { limit: settings.limit });
    }
    chunks.push(chunk);
  }
  const raw = Buffer.concat(chunks, received);
  const type = String(headers['content-type'] || '')
    .split(';')[0]
    .trim()
    .toLowerCase();
  if (raw.length === 0) {
    return undefined;
  }
  if (type === 'application/json' || type.endsWith('+json')) {
    let parsed;
    try {
      parsed = JSON.parse(raw.toString('utf8'));
    } catch (error) {
      throw new RouteError(400, 'the body is not valid JSON', { reason: error.message });
    }
    if (parsed === null || typeof parsed !== 'object') {
      throw new RouteError(400, 'a JSON body must be an object or an array');
    }
    return parsed;
  }
  if (type === 'application/x-www-form-urlencoded') {
    return parseQuery(raw.toString('utf8'), { maxQueryPairs: DEFAULT_LIMITS.maxQueryPairs });
  }
  if (type.startsWith('text/')) {
    return raw.toString('utf8');
  }
  if (!settings.types.includes(type) && settings.strict) {
    throw new RouteError(415, 'unsupported content type', { type });
  }
  return raw;
}

function renderError(error, request, format) {
  const status = error instanceof RouteError ? error.status : 500;
  const title = status === 404 ? 'Not found' : status >= 500 ? 'Server error' : 'Bad request';
  const message = error instanceof RouteError ? error.message : 'the server could not complete the request';
  const details = error instanceof RouteError ? error.details : {};
  if (format === 'application/json') {
    return {
      status,
      type: 'application/json',
      body: JSON.stringify({ error: { status, title, message, details, path: request.path } }),
    };
  }
  const escape = (text) =>
    String(text)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;');
  const rows = Object.keys(details)
    .sort()
    .map((key) => '<tr><th>' + escape(key) + '</th><td>' + escape(details[key]) + '</td></tr>')
    .join('');
  const body = [
    '<!doctype html>',
    '<html><head><title>' + status + ' ' + escape(title) + '</title></head>',
    '<body><h1>' + escape(title) + '</h1>',
    '<p>' + escape(message) + '</p>',
    rows ? '<table>' + rows + '</table>' : '',
    '<p><code>' + escape(request.method + ' ' + request.path) + '</code></p>',
    '</body></html>',
  ].join('\n');
  return { status, type: 'text/html; charset=utf-8', body };
}

// Sessions in a signed cookie: the state as Base64url JSON, a dot, and an
// HMAC-SHA256 of it under the first of `secrets` (older secrets still
// verify, so a secret can be rotated without logging everyone out). A
// cookie that fails to verify or has expired starts an empty session.
function sessions(options) {
  const settings = Object.assign({ name: 'dash.sid', maxAge: 86400, now: Date.now }, options);
  if (!Array.isArray(settings.secrets) || settings.secrets.length === 0) {
    throw new TypeError('sessions need at least one secret');
  }
  for (const secret of settings.secrets) {
    if (typeof secret !== 'string' || secret.length < 32) {
      throw new TypeError('a session secret must be a string of at least 32 characters');
    }
  }
  const sign = (payload, secret) => crypto.createHmac('sha256', secret).update(payload).digest('base64url');
  const verify = (cookie) => {
    const dot = cookie.lastIndexOf('.');
    if (dot <= 0) {
      return undefined;
    }
    const payload = cookie.slice(0, dot);
    const signature = Buffer.from(cookie.slice(dot + 1));
    const valid = settings.secrets.some((secret) => {
      const expected = Buffer.from(sign(payload, secret));
      return expected.length === signature.length && crypto.timingSafeEqual(expected, signature);
    });
    if (!valid) {
      return undefined;
    }
    let state;
    try {
      state = JSON.parse(Buffer.from(payload, 'base64url').toString('utf8'));
    } catch (error) {
      return undefined;
    }
    if (!state || typeof state !== 'object' || typeof state.exp !== 'number' || state.exp * 1000 <= settings.now()) {
      return undefined;
    }
    return state;
  };
  return async (context, next) => {
    const cookies = parseCookies(context.headers.cookie);
    const loaded = cookies[settings.name] ? verify(cookies[settings.name]) : undefined;
    const data = loaded ? Object.assign({}, loaded.data) : {};
    const before = JSON.stringify(data);
    context.session = data;
    context.endSession = () => {
      context.session = undefined;
    };
    const response = (await next()) || { status: 204, type: null, body: '' };
    let cookie;
    if (context.session === undefined) {
      cookie = serializeCookie(settings.name, '', { maxAge: 0, secure: settings.secure, sameSite: 'lax' });
    } else if (JSON.stringify(context.session) !== before || !loaded) {
      const exp = Math.floor(settings.now() / 1000) + settings.maxAge;
      const payload = Buffer.from(JSON.stringify({ data: context.session, exp })).toString('base64url');
      const value = payload + '.' + sign(payload, settings.secrets[0]);
      cookie = serializeCookie(settings.name, value, {
        maxAge: settings.maxAge,
        secure: settings.secure,
        sameSite: 'lax',
      });
    }
    if (cookie) {
      response.headers = Object.assign({}, response.headers, { 'set-cookie': cookie });
    }
    return response;
  };
}

// One line per request in the common log format, with the response time
// and the route's pattern appended; `write` gets each line. Query strings
// are cut from the logged path unless `logQuery` is set: they carry search
// terms and tokens that do not belong in a log.
function accessLog(options) {
  const settings = Object.assign({ write: (line) => process.stdout.write(line + '\n'), logQuery: false }, options);
  const pad = (number) => String(number).padStart(2, '0');
  const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  const stamp = (date) =>
    '[' +
    pad(date.getUTCDate()) +
    '/' +
    months[date.getUTCMonth()] +
    '/' +
    date.getUTCFullYear() +
    ':' +
    pad(date.getUTCHours()) +
    ':' +
    pad(date.getUTCMinutes()) +
    ':' +
    pad(date.getUTCSeconds()) +
    ' +0000]';
  const quote = (text) => '"' + String(text).replace(/["\\]/g, '\\$&').replace(/[\x00-\x1f\x7f]/g, '?') + '"';
  return async (context, next) => {
    const started = process.hrtime.bigint();
    let status = 500;
    let length = '-';
    try {
      const response = await next();
      status = response ? response.status : 204;
      if (response && typeof response.body === 'string') {
        length = String(Buffer.byteLength(response.body));
      } else if (response && response.length !== undefined) {
        length = String(response.length);
      }
      return response;
    } catch (error) {
      status = error instanceof RouteError ? error.status : 500;
      throw error;
    } finally {
      const elapsed = Number(process.hrtime.bigint() - started) / 1e6;
      const shown = settings.logQuery ? context.url : context.path;
      const user = context.session && context.session.user ? context.session.user : '-';
      settings.write(
        [
          context.remoteAddress || '-',
          '-',
          user,
          stamp(new Date()),
          quote(context.method + ' ' + shown + ' HTTP/1.1'),
          status,
          length,
          quote(context.headers.referer || '-'),
          quote(context.headers['user-agent'] || '-'),
          elapsed.toFixed(1) + 'ms',
          context.route ? context.route : '-',
        ].join(' '),
      );
    }
  };
}

class Router {
  constructor(options) {
    this.limits = Object.assign({}, DEFAULT_LIMITS, options || {});
    this.routes = [];
    this.middleware = [];
  }

  use(handler) {
    if (typeof handler !== 'function') {
      throw new TypeError('middleware must be a function');
    }
    this.middleware.push(handler);
    return this;
  }

  add(method, pattern, ...handlers) {
    const upper = String(method).toUpperCase();
    if (!METHODS.includes(upper)) {
      throw new TypeError('unknown method ' + method);
    }
    if (handlers.length === 0) {
      throw new TypeError('a route needs at least one handler');
    }
    this.routes.push({ method: upper, compiled: compilePattern(pattern, this.limits), handlers });
    return this;
  }

  // Every route of `other` under `prefix`, its middleware run before the
  // route's own handlers; `other` is copied, so routes added to it later do
  // not appear here.
  mount(prefix, other) {
    if (typeof prefix !== 'string' || !prefix.startsWith('/') || prefix.endsWith('/')) {
      throw new TypeError('a mount prefix starts with "/" and does not end with one: ' + prefix);
    }
    if (!(other instanceof Router)) {
      throw new TypeError('only a Router can be mounted');
    }
    for (const route of other.routes) {
      const pattern = route.compiled.pattern === '/' ? prefix : prefix + route.compiled.pattern;
      this.routes.push({
        method: route.method,
        compiled: compilePattern(pattern, this.limits),
        handlers: other.middleware.concat(route.handlers),
      });
    }
    return this;
  }

  match(method, path) {
    const allowed = new Set();
    for (const route of this.routes) {
      const found = route.compiled.regex.exec(path);
      if (!found) {
        continue;
      }
      if (route.method !== method && !(method === 'HEAD' && route.method === 'GET')) {
        allowed.add(route.method);
        continue;
      }
      const params = Object.create(null);
      route.compiled.names.forEach((name, position) => {
        const raw = found[position + 1];
        if (raw !== undefined) {
          try {
            params[name] = decodeURIComponent(raw);
          } catch (error) {
            throw new RouteError(400, 'a path parameter is not valid percent-encoding', { name });
          }
        }
      });
      return { route, params, allowed };
    }
    return { route: null, params: null, allowed };
  }

  async dispatch(request) {
    const started = Date.now();
    const accept = (request.headers && request.headers.accept) || '';
    const format = negotiate(accept, ['application/json', 'text/html']) || 'application/json';
    try {
      if (request.url.length > this.limits.maxPathLength) {
        throw new RouteError(414, 'the request path is too long', { length: request.url.length });
      }
      const url = new URL(request.url, 'http://localhost');
      const context = {
        method: request.method.toUpperCase(),
        url: request.url,
        path: url.pathname,
        query: parseQuery(url.search, this.limits),
        headers: request.headers || {},
        remoteAddress: request.remoteAddress,
        body: request.body,
        params: null,
        route: undefined,
        state: {},
      };
      const { route, params, allowed } = this.match(context.method, context.path);
      if (!route) {
        if (allowed.size > 0) {
          throw new RouteError(405, 'method not allowed', { allow: Array.from(allowed).sort().join(', ') });
        }
        throw new RouteError(404, 'no route for ' + context.path);
      }
      context.params = params;
      context.route = route.compiled.pattern;
      const chain = this.middleware.concat(route.handlers);
      let position = -1;
      const next = async (index) => {
        if (index <= position) {
          throw new Error('next() called twice by one handler');
        }
        position = index;
        const handler = chain[index];
        if (!handler) {
          return undefined;
        }
        return handler(context, () => next(index + 1));
      };
      const result = await next(0);
      const response = result === undefined ? { status: 204, type: null, body: '' } : result;
      response.headers = Object.assign({}, response.headers, {
        'x-response-time': String(Date.now() - started) + 'ms',
      });
      if (context.method === 'HEAD') {
        response.body = '';
      }
      return response;
    } catch (error) {
      const response = renderError(error, { method: request.method, path: request.url }, format);
      if (error instanceof RouteError && error.status === 405) {
        response.headers = { allow: error.details.allow };
      }
      if (error.headers) {
        response.headers = Object.assign({}, response.headers, error.headers);
      }
      return response;
    }
  }

  // A listener for Node's http.createServer: reads the body (bounded), runs
  // dispatch and writes the response, piping a stream body and ending the
  // stream when the client goes away mid-transfer.
  handler(options) {
    const settings = Object.assign({ bodyLimit: 1 << 20, onError: () => {} }, options);
    return async (incoming, outgoing) => {
      let body;
      try {
        if (incoming.method !== 'GET' && incoming.method !== 'HEAD') {
          body = await readBody(incoming, incoming.headers, { limit: settings.bodyLimit });
        }
      } catch (error) {
        const format = negotiate(incoming.headers.accept, ['application/json', 'text/html']) || 'application/json';
        const failed = renderError(error, { method: incoming.method, path: incoming.url }, format);
        outgoing.writeHead(failed.status, { 'content-type': failed.type, connection: 'close' });
        outgoing.end(failed.body);
        return;
      }
      const response = await this.dispatch({
        method: incoming.method,
        url: incoming.url,
        headers: incoming.headers,
        remoteAddress: incoming.socket.remoteAddress,
        body,
      });
      const headers = Object.assign({}, response.headers);
      if (response.type) {
        headers['content-type'] = response.type;
      }
      const stream = response.body && typeof response.body.pipe === 'function' ? response.body : undefined;
      if (stream) {
        if (response.length !== undefined) {
          headers['content-length'] = String(response.length);
        }
        outgoing.writeHead(response.status, headers);
        outgoing.on('close', () => stream.destroy());
        stream.on('error', (error) => {
          settings.onError(error);
          outgoing.destroy(error);
        });
        stream.pipe(outgoing);
        return;
      }
      let text = response.body;
      if (text !== undefined && typeof text !== 'string' && !Buffer.isBuffer(text)) {
        text = JSON.stringify(text);
        headers['content-type'] = headers['content-type'] || 'application/json';
      }
      const payload = text === undefined ? '' : text;
      if (response.status !== 204 && response.status !== 304) {
        headers['content-length'] = String(Buffer.byteLength(payload));
      }
      outgoing.writeHead(response.status, headers);
      outgoing.end(incoming.method === 'HEAD' ? undefined : payload);
    };
  }
}

module.exports = {
  Router,
  RouteError,
  accessLog,
  compilePattern,
  cors,
  negotiate,
  parseCookies,
  parseQuery,
  parseRange,
  rateLimit,
  readBody,
  renderError,
  serializeCookie,
  serveStatic,
  sessions,
};
