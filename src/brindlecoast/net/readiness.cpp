/*
 * Wraps a borrowed descriptor in an Asio stream_descriptor whose waits report readiness without
 * moving any data, leaving the reads and writes to the caller.
 */
#include "brindlecoast/net/readiness.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>

namespace brindlecoast::net {

namespace asio = boost::asio;

struct Readiness::Impl {
  Impl(Executor executor, int fd) : descriptor(std::move(executor), fd) {}
  asio::posix::stream_descriptor descriptor;
};

Readiness::Readiness(Executor executor, int fd) : impl_(std::make_unique<Impl>(std::move(executor), fd)) {}

Readiness::~Readiness() {
  // The descriptor belongs to the caller: leave the reactor, keep it open.
  boost::system::error_code ignored;
  // The stream_descriptor would close the descriptor in its own destructor, so it must be released
  // before impl_ goes; the error-code overload keeps cancel from throwing here.
  impl_->descriptor.cancel(ignored);
  (void)impl_->descriptor.release();
}

Task<void> Readiness::readable() {
  co_await impl_->descriptor.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

Task<void> Readiness::writable() {
  co_await impl_->descriptor.async_wait(asio::posix::stream_descriptor::wait_write, asio::use_awaitable);
}

}  // namespace brindlecoast::net
