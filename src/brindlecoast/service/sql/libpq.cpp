/*
 * Loads a shared library at run time and fills a table of function pointers by looking up each
 * name in it; api() keeps one such table for the whole process.
 */
#include "brindlecoast/service/sql/libpq.hpp"

#include <dlfcn.h>

#include <memory>
#include <type_traits>

#include "brindlecoast/service/sql/errors.hpp"

namespace brindlecoast::service::sql::libpq {

namespace {

// `otherwise` serves when dlerror() has nothing to report, as for a symbol that is found but whose
// address is null.
[[noreturn]] void fail(const std::string& library, const std::string& otherwise) {
  const char* error = ::dlerror();
  throw DatabaseError("cannot load " + library + ": " + (error != nullptr ? error : otherwise), "08001");
}

struct Close {
  void operator()(void* handle) const noexcept { ::dlclose(handle); }
};

}  // namespace

Api load(const std::string& library) {
  // Until release() below, the handle closes the library again if a lookup throws.
  std::unique_ptr<void, Close> handle(::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!handle) fail(library, "cannot be opened");
  Api api;
  const auto resolve = [&](auto& function, const char* name) {
    ::dlerror();
    void* address = ::dlsym(handle.get(), name);
    if (address == nullptr) fail(library, std::string("no function ") + name);
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(address);
  };
#define PELMORA_LIBPQ_RESOLVE(name) resolve(api.name, #name);
  // Expands to one resolve() call per listed function, from the same list that declares Api's
  // members.
  PELMORA_LIBPQ_FUNCTIONS(PELMORA_LIBPQ_RESOLVE)
#undef PELMORA_LIBPQ_RESOLVE
  // Connections and their results may outlive every static object, so the
  // library is never closed.
  handle.release();
  return api;
}

const Api& api() {
  static const Api loaded = load("libpq.so.5");
  return loaded;
}

}  // namespace brindlecoast::service::sql::libpq
