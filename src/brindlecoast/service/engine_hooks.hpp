#pragma once
// This program's implementations of the engine's hooks and the one call that
// installs them. Every builder of an engine that serves as this program's
// engine (the proxy's composition, tools, tests and benchmarks over a real
// engine) calls install() once, before the engine serves; a hook added later
// is one more line in install(), and no builder changes.
//
//   engine::Engine engine(bytes, ttl, clock);
//   engine_hooks::install(engine);
//
// The implementations allow calls from any number of threads at once, as the
// engine requires of its hooks; the only state among them is chunk
// selection's cache of the last model file read, which it locks.

#include <memory>

#include "brindlecoast/service/engine.hpp"

namespace brindlecoast::service::engine_hooks {

// Code elision over optimizer::code_elision: its language inference and
// elide(), their results in the engine's own types.
std::shared_ptr<const engine::CodeElision> code_elision();

// Chunk selection over optimizer::chunk_select with the codec's token counts;
// its model comes from the file the environment or the home directory names
// (rule scoring without one), held in a cache of its own.
std::shared_ptr<const engine::ChunkSelection> chunk_selection();

// Cold history over service::cold_history, in the engine's `cold_history`
// slot: at most half the request's budget, the rest left in full.
std::shared_ptr<const engine::BodyPass> cold_history();

// Sets every hook of `engine` this program provides (Engine::code_elision,
// Engine::chunk_selection and Engine::cold_history), replacing what was set;
// the hooks it has no implementation for stay as they are.
void install(engine::Engine& engine);

}  // namespace brindlecoast::service::engine_hooks
