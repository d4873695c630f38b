// Produces sigv4_vectors.json with the reference signer aws4 1.13.2, once;
// the output is committed and the build never runs node.
//
//   npm install --no-save aws4@1.13.2 && node make_vectors.cjs > sigv4_vectors.json
//
// The first group are the requests of the published Signature Version 4
// test suite (credentials AKIDEXAMPLE, 2015-08-30T12:36:00Z, us-east-1,
// service "service", host example.amazonaws.com); the second group are
// Bedrock-style requests: encoded model ids in the path, mount query
// parameters, session tokens and binary bodies.
'use strict'
const aws4 = require('aws4')

const SUITE = { accessKeyId: 'AKIDEXAMPLE', secretAccessKey: 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY' }
const DATE = '20150830T123600Z'
const HOST = 'example.amazonaws.com'

// [name, method, path with query, extra headers (name -> value or list), body]
const suite = [
  ['get-vanilla', 'GET', '/', {}, ''],
  ['get-vanilla-query', 'GET', '/', {}, ''],
  ['get-vanilla-empty-query-key', 'GET', '/?Param1=value1', {}, ''],
  ['get-vanilla-query-order-key', 'GET', '/?Param2=value2&Param1=value1', {}, ''],
  ['get-vanilla-query-order-key-case', 'GET', '/?Param2=value2&Param1=value1', {}, ''],
  ['get-vanilla-query-order-value', 'GET', '/?Param1=value2&Param1=Value1', {}, ''],
  ['get-vanilla-query-unreserved', 'GET',
   '/?-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz=-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz', {}, ''],
  ['get-vanilla-utf8-query', 'GET', '/?%E1%88%B4=bar', {}, ''],
  ['get-unreserved', 'GET', '/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz', {}, ''],
  ['get-slash', 'GET', '//', {}, ''],
  ['get-slashes', 'GET', '//example//', {}, ''],
  ['get-slash-dot-slash', 'GET', '/./', {}, ''],
  ['get-slash-pointless-dot', 'GET', '/./example', {}, ''],
  ['get-relative', 'GET', '/example/..', {}, ''],
  ['get-relative-relative', 'GET', '/example1/example2/../..', {}, ''],
  ['get-header-key-duplicate', 'GET', '/', { 'My-Header1': ['value2', 'value2', 'value1'] }, ''],
  ['get-header-value-multiline', 'GET', '/', { 'My-Header1': 'value1\n  value2\n     value3' }, ''],
  ['get-header-value-order', 'GET', '/', { 'My-Header1': ['value4', 'value1', 'value3', 'value2'] }, ''],
  ['get-header-value-trim', 'GET', '/', { 'My-Header1': ' value1', 'My-Header2': ' "a   b   c"' }, ''],
  ['post-vanilla', 'POST', '/', {}, ''],
  ['post-vanilla-query', 'POST', '/?Param1=value1', {}, ''],
  ['post-vanilla-empty-query-value', 'POST', '/?Param1=value1', {}, ''],
  ['post-header-key-case', 'POST', '/', {}, ''],
  ['post-header-key-sort', 'POST', '/', { 'My-Header1': 'value1' }, ''],
  ['post-header-value-case', 'POST', '/', { 'My-Header1': 'VALUE1' }, ''],
  ['post-x-www-form-urlencoded', 'POST', '/',
   { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': '13' }, 'Param1=value1'],
  ['post-x-www-form-urlencoded-parameters', 'POST', '/',
   { 'Content-Type': 'application/x-www-form-urlencoded; charset=utf8', 'Content-Length': '13' }, 'Param1=value1'],
]

function sign(method, host, path, headers, body, service, region, credentials, date) {
  const all = Object.assign({ Host: host, 'X-Amz-Date': date }, headers)
  const request = { host, method, path, headers: all, body: Buffer.from(body, 'base64').length ? Buffer.from(body, 'base64') : '', service, region }
  aws4.sign(request, credentials)
  return request.headers
}

const out = []
for (const [name, method, path, headers, body] of suite) {
  const b64 = Buffer.from(body).toString('base64')
  const signed = sign(method, HOST, path, headers, b64, 'service', 'us-east-1', SUITE, DATE)
  out.push({ name, method, url: 'https://' + HOST + path, headers, body_base64: b64, service: 'service',
             region: 'us-east-1', access_key: SUITE.accessKeyId, secret_key: SUITE.secretAccessKey, token: null,
             date: DATE, authorization: signed.Authorization, security_token: signed['X-Amz-Security-Token'] || null })
}

out.push((() => {
  const creds = Object.assign({ sessionToken: 'AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==' }, SUITE)
  const signed = sign('GET', HOST, '/', {}, '', 'service', 'us-east-1', creds, DATE)
  return { name: 'post-sts-header-before', method: 'GET', url: 'https://' + HOST + '/', headers: {}, body_base64: '',
           service: 'service', region: 'us-east-1', access_key: creds.accessKeyId, secret_key: creds.secretAccessKey,
           token: creds.sessionToken, date: DATE, authorization: signed.Authorization,
           security_token: signed['X-Amz-Security-Token'] }
})())

const BEDROCK = { accessKeyId: 'AKIAIOSFODNN7EXAMPLE', secretAccessKey: 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY' }
const bedrock = [
  ['bedrock-invoke-stream', 'POST', 'bedrock-runtime.us-west-2.amazonaws.com',
   '/model/anthropic.claude-3-5-sonnet-20240620-v1%3A0/invoke-with-response-stream',
   { 'Content-Type': 'application/json', 'Accept': 'application/vnd.amazon.eventstream', 'Content-Length': '64' },
   Buffer.from('{"anthropic_version":"bedrock-2023-05-31","max_tokens":16,"x":1}').toString('base64'),
   'bedrock', 'us-west-2', BEDROCK, '20240607T010203Z'],
  ['bedrock-mount-query', 'POST', 'bedrock-runtime.eu-central-1.amazonaws.com',
   '/model/m%2Fx/converse?trace=ENABLED&a%20b=c+d&empty=',
   { 'content-type': 'application/json', 'content-length': '2', 'X-Custom': '  spaced   value ' },
   Buffer.from('{}').toString('base64'), 'bedrock', 'eu-central-1', BEDROCK, '20240229T235959Z'],
  ['other-service-binary', 'PUT', 'example.amazonaws.com:8443', '/a/b/%E1%88%B4/',
   { 'Content-Type': 'application/octet-stream', 'Content-Length': '4' },
   Buffer.from([0, 255, 10, 13]).toString('base64'), 'execute-api', 'ap-south-1',
   Object.assign({ sessionToken: 'token/with+chars=' }, BEDROCK), '20230101T000000Z'],
]
for (const [name, method, host, path, headers, b64, service, region, creds, date] of bedrock) {
  const signed = sign(method, host, path, headers, b64, service, region, creds, date)
  out.push({ name, method, url: 'https://' + host + path, headers, body_base64: b64, service, region,
             access_key: creds.accessKeyId, secret_key: creds.secretAccessKey, token: creds.sessionToken || null,
             date, authorization: signed.Authorization, security_token: signed['X-Amz-Security-Token'] || null })
}
process.stdout.write(JSON.stringify(out, null, 1) + '\n')
