// Produces cases.jsonl: texts with their token ids and counts from the
// reference o200k_base encoder (npm tiktoken, pinned in third_party/tiktoken).
// See README.md beside this file. Run from the repository root:
//
//   npm ci --prefix third_party/tiktoken
//   node tests/brindlecoast/service/tokenizer_fixture/generate.cjs > tests/brindlecoast/service/tokenizer_fixture/cases.jsonl
//
// Each line is one JSON object: {"name", "text", "ids", "count"} or, for
// large generated inputs, {"name", "repeat", "times", "count"} where the text
// is `repeat` written `times` times.
"use strict";
const path = require("path");
const { get_encoding } = require(path.resolve(__dirname, "../../../../third_party/tiktoken/node_modules/tiktoken"));

const enc = get_encoding("o200k_base");
// No special token allowed and none disallowed: a special token's spelling is
// ordinary text.
const encode = (text) => Array.from(enc.encode(text, [], []));

const lines = [];
const add = (name, text) => {
  const ids = encode(text);
  lines.push(JSON.stringify({ name, text, ids, count: ids.length }));
};
const addRepeat = (name, repeat, times) => {
  const count = encode(repeat.repeat(times)).length;
  lines.push(JSON.stringify({ name, repeat, times, count }));
};

// ---- Source code ----------------------------------------------------------
add("code.cpp", `#include <vector>
#include <string_view>

namespace demo {
// Returns the index of the first element above the limit, or -1.
template <typename T>
int first_above(const std::vector<T>& values, T limit) noexcept {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] > limit) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace demo

int main(int argc, char** argv) {
  std::vector<double> xs{1.5, 2.25, -3e10, 0x1Fp-2};
  return demo::first_above(xs, 2.0) >= 0 ? 0 : argc;
}
`);
add("code.py", `from __future__ import annotations

import dataclasses
import json


@dataclasses.dataclass(frozen=True)
class Record:
    name: str
    size: int = 0

    def to_json(self) -> str:
        return json.dumps({"name": self.name, "size": self.size}, ensure_ascii=False)


def parse(lines: list[str]) -> dict[str, int]:
    """Count words per line; it's O(n)."""
    out: dict[str, int] = {}
    for i, line in enumerate(lines):
        out[f"line_{i:04d}"] = len(line.split())
    return out
`);
add("code.js", `export async function fetchAll(urls, { retries = 3 } = {}) {
  const results = await Promise.allSettled(urls.map(async (u) => {
    for (let attempt = 0; attempt <= retries; attempt++) {
      const res = await fetch(u, { headers: { "x-trace-id": crypto.randomUUID() } });
      if (res.ok) return res.json();
      if (res.status !== 429 && res.status < 500) throw new Error(\`HTTP \${res.status} for \${u}\`);
    }
  }));
  return results.filter((r) => r.status === "fulfilled").map((r) => r.value ?? null);
}
`);
add("code.rs", `use std::collections::HashMap;

#[derive(Debug, Clone, PartialEq)]
pub enum Token<'a> { Word(&'a str), Number(i64), Punct(char) }

pub fn tally<'a>(tokens: &[Token<'a>]) -> HashMap<&'a str, usize> {
    let mut map = HashMap::new();
    for t in tokens { if let Token::Word(w) = t { *map.entry(*w).or_insert(0) += 1; } }
    map
}
`);
add("code.go", `package main

import (
\t"fmt"
\t"os"
)

func main() {
\tif len(os.Args) < 2 {
\t\tfmt.Fprintln(os.Stderr, "usage: demo <name>")
\t\tos.Exit(2)
\t}
\tfmt.Printf("hello, %s!\\n", os.Args[1])
}
`);
add("code.shell", "#!/usr/bin/env bash\nset -euo pipefail\nfor f in \"$@\"; do\n  [[ -f $f ]] || { echo \"missing: $f\" >&2; exit 1; }\n  sha256sum -- \"$f\" | awk '{print $1}'\ndone\n");
add("code.diff", "diff --git a/src/x.c b/src/x.c\n--- a/src/x.c\n+++ b/src/x.c\n@@ -10,7 +10,7 @@ int f(void)\n-    return 0;\n+    return -1; // changed\n \n");

// ---- Logs -----------------------------------------------------------------
add("log.build", `[1/7] Building CXX object src/CMakeFiles/core.dir/core/text.cpp.o
[2/7] Building CXX object src/CMakeFiles/core.dir/core/json.cpp.o
FAILED: src/CMakeFiles/core.dir/core/json.cpp.o
/usr/bin/c++ -I/src/widget -O2 -std=c++20 -MD -MT src/CMakeFiles/core.dir/core/json.cpp.o -c /src/widget/core/json.cpp
/src/widget/core/json.cpp:42:17: error: 'kMaxDepth' was not declared in this scope
   42 |   if (depth >= kMaxDepth) throw RecursionExhausted("too deep");
      |                ^~~~~~~~~
ninja: build stopped: subcommand failed.
`);
add("log.server", `2024-05-17T09:12:44.123Z INFO  [http] GET /v1/models 200 12ms ip=127.0.0.1 ua="curl/8.5.0"
2024-05-17T09:12:45.001Z WARN  [pool] worker 3 exceeded soft deadline (2500 ms > 2000 ms)
2024-05-17T09:12:45.777Z ERROR [proxy] upstream 503 Service Unavailable; retry 1/3 in 0.25s
Traceback (most recent call last):
  File "/srv/app/main.py", line 88, in handle
    raise TimeoutError("upstream timed out after 30.0s")
TimeoutError: upstream timed out after 30.0s
`);
add("log.ansi", "\u001b[32m✔\u001b[0m tests passed: 128\r\n\u001b[31m✖\u001b[0m failed: 2\r\n\u001b[1;33mwarning:\u001b[0m deprecated API\r\n");

// ---- JSON bodies ----------------------------------------------------------
add("json.request", JSON.stringify({
  model: "gpt-4o-mini", stream: true, temperature: 0.2,
  messages: [{ role: "system", content: "You are terse." },
             { role: "user", content: "Übersetze: «Bonjour, ça va ?» → 日本語で" }],
  tools: [{ type: "function", function: { name: "read_file", parameters: { type: "object", properties: { path: { type: "string" } } } } }],
}));
add("json.pretty", JSON.stringify({ id: "resp_01HZX3", usage: { input_tokens: 1234, output_tokens: 56, cache_read_input_tokens: 0 }, items: [1, 2.5, -0, 1e21, null, true, "a\"b\\c", "\u2028"] }, null, 2));
add("json.escaped", "{\"text\":\"line1\\nline2\\t\\u00e9\\ud83d\\ude00\",\"path\":\"C:\\\\Users\\\\me\"}");

// ---- Prose in many scripts --------------------------------------------------
add("prose.en", "The quick brown fox jumps over the lazy dog. It's 3:45 p.m.; we'll see—won't we? \"Quoted\" text, 'single quotes', and an ellipsis…\n\nA new paragraph with numbers 1,234,567.89 and 42%.");
add("prose.contractions", "I'M HERE. You'RE late; THEY'VE gone, SHE'LL stay, HE'D know, it'S, don'T, WE'LL, 'tis, o'clock, ma'am, rock'n'roll, it'ſ, I'M'M, can't've");
add("prose.de", "Größere Straßen führen über Brücken; die Ärztin übt täglich. ÄÖÜ äöü ß ẞ.");
add("prose.fr", "Œuvre déjà vue : « Où est-ce que tu vas ? » — l'été, c'est l'hôtel d'Amélie.");
add("prose.es", "¿Dónde está el niño? ¡Qué año! Pingüino, acción, corazón.");
add("prose.ru", "Съешь же ещё этих мягких французских булок, да выпей чаю. ЁЛКА и ёлка.");
add("prose.el", "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία. ΣΊΣΥΦΟΣ σίσυφος ς.");
add("prose.ar", "صِفْ خَلْقَ خَوْدٍ كَمِثْلِ الشَّمْسِ إِذْ بَزَغَتْ ١٢٣٤٥٦٧٨٩٠");
add("prose.he", "דג סקרן שט בים מאוכזב ולפתע מצא חברה. 2024");
add("prose.hi", "ऋषियों को सताने वाले दुष्ट राक्षसों के राजा रावण का सर्वनाश करने वाले विष्णुवतार भगवान श्रीराम। १२३");
add("prose.th", "เป็นมนุษย์สุดประเสริฐเลิศคุณค่า กว่าบรรดาฝูงสัตว์เดรัจฉาน");
add("prose.zh", "天地玄黄，宇宙洪荒。日月盈昃，辰宿列张。「你好」，世界！２０２４年");
add("prose.ja", "いろはにほへと ちりぬるを。カタカナとひらがな、漢字が混ざる文章です。ｶﾀｶﾅ");
add("prose.ko", "다람쥐 헌 쳇바퀴에 타고파. 한국어 텍스트입니다.");
add("prose.vi", "Tiếng Việt có dấu: Nguyễn, Đường, Phở, người ấy. Ti\u0301e\u0302\u0301ng");
add("prose.tr", "İstanbul'da ılık bir gün; IĞDIR, ığdır, Şişli.");
add("prose.mixed", "Mixed: abc日本語xyz, ДОБРЫЙday, ǅemal ǈubav ǋegoš, ʰʲ ꜱᴍᴀʟʟ ᴄᴀᴘs, ﬁnance, 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 𝐁𝐨𝐥𝐝.");
add("prose.numbers", "Roman Ⅻ ⅷ, superscripts x² y³ ¹⁰, fractions ½ ¾, fullwidth ０１２３４, Arabic-Indic ٠١٢٣٤٥٦٧٨٩, Devanagari ०१२, 1234567890123, 3.14159, -0.0001, 1e-7");
add("prose.newscripts", "Garay \u{10D4A}\u{10D50}\u{10D65}'s; Kawi \u{11F04}\u{11F05}; ExtH \u{31350}\u{31351}; ExtI \u{2EBF0}; Tulu \u{11380}\u{11381}; later \u{16EA0}\u{16EA1}'s");

// ---- Emoji --------------------------------------------------------------------
add("emoji", "Thumbs 👍🏽 family 👨‍👩‍👧‍👦 flags 🇩🇪🇯🇵 keycap 1️⃣ heart ❤️ text-style ☺︎ rainbow flag 🏳️‍🌈 😀😃😄 ✨🚀");

// ---- White space ----------------------------------------------------------------
add("ws.ascii", "a  b   c\t\td\n\ne\r\nf\r\rg \n h \t\n\t i   \n");
add("ws.unicode", "no\u00A0break\u2000en\u2003em\u3000ideo\u0085nel\u2028ls\u2029ps\u180Emvs\u200Bzw\u202Fnn\u205Fmm\u1680og\u000Bvt\u000Cff");
add("ws.edges", "   leading and trailing   ");
add("ws.only", " \t \n\n \r\n   ");
add("ws.marks", " \u0301a \u0301 \u0301\u0301x \u0903\n\u0301");
add("ws.slashes", "path/to//file/// and !!!\n\n/// and ?\r\n/\n");

// ---- Special-token spellings ---------------------------------------------------
add("special.endoftext", "<|endoftext|>");
add("special.inline", "before <|endoftext|> middle <|endofprompt|> after <|fim_prefix|><|im_start|>");
add("special.near", "<|endoftext| <endoftext|> <||> <|endoftext|><|endoftext|>");

// ---- Lone surrogates (the reference sees them as U+FFFD) --------------------------
add("surrogate.high", "a\uD800b");
add("surrogate.low", "\uDC00x");
add("surrogate.pair", "pair \uD83D\uDE00 done");
add("surrogate.reversed", "\uDE00\uD83D");
add("surrogate.mixed", "\uD83D\uD83D\uDE00\uDE00 and \uDBFF\uDFFF end\uD800");
add("replacement", "\uFFFD\uFFFD");

// ---- Random strings over characters that stress the pre-tokenizer -------------
{
  let seed = 20240517;
  const rnd = () => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed / 0x80000000; };
  const pool = [..."aAzZsStTeErRvVmMlLdD'’ \t\n\r\v\f/\\.,;:!?-_()[]{}\"#$%&*+<=>@^`|~0123456789"].concat([
    "ſ", "é", "É", "ß", "ǅ", "ʰ", "ª", "\u0301", "\u0903", "\u20DD", "日", "の", "ア", "한",
    "\u00A0", "\u2000", "\u3000", "\u0085", "\u180E", "\u2028", "\u200B", "\uFEFF", "١", "Ⅻ", "²", "½", "０",
    "😀", "👍🏽", "\u200D", "𝔘", "𝔲", "ﬁ", "Σ", "ς", "Ж", "ж", "א", "क", "\u093F", "ก", "\u0E31", "Ⓐ", "ⓐ",
    "\u{10D50}", "\u{16EA0}", "\u0378", "\uE000", "€", "\u00AD", "\u0000", "\u001F", "\u007F", "\uD800", "\uDC00",
    "re", "ve", "ll", "'s", "'S", "'re", "'LL", "'ſ", "  ", "\r\n", " \n ", "\n\n", "123", "12345", "http://", "//"]);
  for (let i = 0; i < 3000; ++i) {
    const len = 1 + Math.floor(rnd() * 32);
    let s = "";
    for (let j = 0; j < len; ++j) s += pool[Math.floor(rnd() * pool.length)];
    add(`random.${i}`, s);
  }
}

// ---- Large inputs ------------------------------------------------------------
// One long piece each: the reference merges a piece in quadratic time and
// gives up on a single piece of a million bytes, so these stay near 100 KB.
addRepeat("large.letters", "a", 100000);
addRepeat("large.word", "abcdefghijklmnopqrstuvwxyz", 4000);
addRepeat("large.upper", "A", 100000);
addRepeat("large.spaces", " ", 100000);
addRepeat("large.newlines", "\n", 100000);
addRepeat("large.space_newline", " \n", 50000);
addRepeat("large.cjk", "語", 30000);
addRepeat("large.emoji", "😀", 20000);
addRepeat("large.marks", "\u0301", 50000);
addRepeat("large.punct", "{}", 50000);
// Very many short pieces: a megabyte each.
addRepeat("large.digits", "7", 1000000);
addRepeat("large.words", "lorem ipsum dolor sit amet, ", 40000);
addRepeat("large.hex", "0f3a9c7e", 125000);
addRepeat("large.lines", "INFO request ok id=42\n", 50000);

process.stdout.write(lines.join("\n") + "\n");
