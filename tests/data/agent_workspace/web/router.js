'use strict';

// A small request router for the dashboard's HTTP server: routes with named
// parameters, middleware chains, query parsing, content negotiation and
// error pages.

const { URL } = require('url');

const METHODS = ['GET', 'HEAD', 'POST', 'PUT', 'PATCH', 'DELETE', 'OPTIONS'];
const DEFAULT_LIMITS = { maxParams: 32, maxQueryPairs: 256, maxPathLength: 2048 };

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
        path: url.pathname,
        query: parseQuery(url.search, this.limits),
        headers: request.headers || {},
        body: request.body,
        params: null,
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
      return response;
    }
  }
}

module.exports = { Router, RouteError, compilePattern, parseQuery, negotiate, renderError };
