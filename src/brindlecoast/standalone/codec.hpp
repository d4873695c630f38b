#pragma once
// The evidence codec: wire JSON and token counts, the reversible JSON and text
// envelopes, the choice of encoding for one text, the decoder of every
// envelope format, and the walk over the tool-output texts of request bodies.

#include "brindlecoast/standalone/codec/wire.hpp"       // dumps, strict_loads, tokens, tags
#include "brindlecoast/standalone/codec/envelopes.hpp"  // encode_json, text_candidates, encode_text, decode
#include "brindlecoast/standalone/codec/transform.hpp"  // text slots, transform, exactness requests
