#!/usr/bin/env bash
# An identity provider's SCIM client: one whole provisioning round against
# BASE (".../scim/v2") with the tenant key KEY, every answer checked with jq.
# Prints "round ok" and exits 0, or names the step that failed and exits 1.
set -u -o pipefail
BASE=$1
KEY=$2
SUBJECT=${3:-idp-sub-1}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# call METHOD PATH [BODY] [EXTRA HEADER]: the status in $STATUS, the body in
# $WORK/body, the headers in $WORK/headers.
call() {
  local method=$1 path=$2 body=${3:-} extra=${4:-}
  local args=(-sS -o "$WORK/body" -D "$WORK/headers" -w '%{http_code}' -X "$method"
              -H "authorization: Bearer $KEY" -H 'content-type: application/scim+json')
  [ -n "$extra" ] && args+=(-H "$extra")
  [ -n "$body" ] && args+=(--data-binary "$body")
  STATUS=$(curl "${args[@]}" "$BASE$path") || { echo "step $STEP: curl failed"; exit 1; }
}
header() { grep -i "^$1:" "$WORK/headers" | head -1 | cut -d' ' -f2- | tr -d '\r'; }
expect() {
  local want=$1 filter=${2:-} value=${3:-}
  [ "$STATUS" = "$want" ] || { echo "step $STEP: status $STATUS, not $want: $(cat "$WORK/body")"; exit 1; }
  if [ -n "$filter" ]; then
    local got
    got=$(jq -c "$filter" "$WORK/body") || { echo "step $STEP: body is no JSON"; exit 1; }
    [ "$got" = "$value" ] || { echo "step $STEP: $filter is $got, not $value"; exit 1; }
  fi
}

STEP=discovery; call GET /ServiceProviderConfig
expect 200 '[.patch.supported, .filter.maxResults, .etag.supported]' '[true,200,true]'
STEP=schemas; call GET /Schemas
expect 200 '.Resources[0].attributes | map(.name)' '["userName","externalId","active","displayName","roles"]'

STEP=create
call POST /Users "{\"schemas\":[\"urn:ietf:params:scim:schemas:core:2.0:User\"],\"userName\":\"Jo.Smith@example.com\",\"externalId\":\"$SUBJECT\",\"displayName\":\"Jo\",\"roles\":[{\"value\":\"viewer\",\"primary\":true}]}"
expect 201 '[.userName, .active, .roles, .meta.version]' '["Jo.Smith@example.com",true,[{"value":"viewer"}],"W/\"1\""]'
ID=$(jq -r .id "$WORK/body")
[ "$(header location)" = "/scim/v2/Users/$ID" ] || { echo "step $STEP: location $(header location)"; exit 1; }
[ "$(header etag)" = 'W/"1"' ] || { echo "step $STEP: etag $(header etag)"; exit 1; }

STEP=lookup; call GET "/Users?filter=userName%20eq%20%22jo.smith@EXAMPLE.com%22"
expect 200 '[.totalResults, .Resources[0].id]' "[1,\"$ID\"]"
STEP=by-subject; call GET "/Users?filter=externalId+eq+%22$SUBJECT%22&startIndex=1&count=10"
expect 200 '[.totalResults, .itemsPerPage]' '[1,1]'
STEP=duplicate
call POST /Users "{\"schemas\":[\"urn:ietf:params:scim:schemas:core:2.0:User\"],\"userName\":\"JO.SMITH@example.com\",\"externalId\":\"other-$SUBJECT\"}"
expect 409 '[.scimType, .status]' '["uniqueness","409"]'

STEP=deactivate
call PATCH "/Users/$ID" '{"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":[{"op":"replace","path":"active","value":false}]}' 'if-match: W/"1"'
expect 200 '[.active, .meta.version, .displayName]' '[false,"W/\"2\"","Jo"]'
STEP=stale; call PUT "/Users/$ID" "$(jq -c '.active = true' "$WORK/body")" 'if-match: W/"1"'
expect 412 '.detail' '"version_conflict"'
STEP=replace; call GET "/Users/$ID"; ETAG=$(header etag)
call PUT "/Users/$ID" "$(jq -c '.active = true | .roles = [{"value":"owner"},{"value":"developer"}] | del(.displayName)' "$WORK/body")" "if-match: $ETAG"
expect 200 '[.active, .roles, has("displayName"), .meta.version]' '[true,[{"value":"developer"},{"value":"owner"}],false,"W/\"3\""]'

STEP=delete; call DELETE "/Users/$ID" '' 'if-match: W/"3"'
expect 204
STEP=gone; call GET "/Users/$ID"
expect 404 '.detail' '"not_found"'
STEP=empty; call GET "/Users?filter=id%20eq%20%22$ID%22"
expect 200 '[.totalResults, .Resources]' '[0,[]]'
echo "round ok"
