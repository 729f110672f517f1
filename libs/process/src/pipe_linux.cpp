/*
 * Reads and writes pipe ends through Asio descriptors and sorts the outcomes into byte counts,
 * IoError values and a thrown cancellation. The public members hand their raw Impl pointer to free
 * coroutines, which look at it again after the wait. An end may therefore be moved or closed
 * during an operation, but its Impl must not be destroyed before the coroutine has resumed.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <boost/system/system_error.hpp>

#include "pipe_impl_linux.hpp"

namespace tavrix::process {

namespace asio = boost::asio;

std::string_view to_text(IoError e) noexcept {
  switch (e) {
    case IoError::closed: return "pipe is closed";
    case IoError::failed: return "pipe input/output failed";
  }
  return "pipe input/output failed";
}

namespace {

// A cancelled wait ends the coroutine with system_error(operation_aborted),
// as the asynchronous kit's own waits do, so with_timeout sees a time-out.
// An end closed while its operation was pending aborts that operation too;
// that one is the end's closing, and gives IoError::closed.
// Free coroutines on the heap-held Impl, so the frame does not point into a
// PipeReader/PipeWriter object that the caller may move.
template <class Impl>
bool closed_under_us(const Impl* impl, const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted && !impl->sd.is_open();
}

Task<Result<std::size_t, IoError>> read_on(PipeReader::Impl* impl, std::span<char> buf) {
  // A default-constructed or moved-from end has a null Impl and counts as closed.
  if (impl == nullptr || !impl->sd.is_open()) co_return err(IoError::closed);
  // as_tuple delivers the error as a value, so it can be sorted below instead of arriving as an
  // exception. An empty buf also completes with 0 bytes, which a caller cannot tell from the end
  // of input.
  auto [ec, n] = co_await impl->sd.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                   asio::as_tuple(asio::use_awaitable));
  // Must come before the next test, which would throw a close as if it were a cancellation.
  if (closed_under_us(impl, ec)) co_return err(IoError::closed);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return err(IoError::failed);
  co_return n;
}

Task<Result<void, IoError>> write_on(PipeWriter::Impl* impl, std::string_view bytes) {
  if (impl == nullptr || !impl->sd.is_open()) co_return err(IoError::closed);
  // Goes on until all bytes are written or an error occurs. The caller must keep the viewed bytes
  // alive until then, and does not learn how many went out before a failure.
  auto [ec, n] = co_await asio::async_write(impl->sd, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (closed_under_us(impl, ec)) co_return err(IoError::closed);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  // A broken pipe means that the reading end is gone. With SIGPIPE at its default action the
  // process would die in the write instead; see ignore_sigpipe().
  if (ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor) co_return err(IoError::closed);
  if (ec) co_return err(IoError::failed);
  co_return Result<void, IoError>{};
}

// Closes the descriptor but keeps the Impl, because a pending coroutine still calls is_open() on
// it when its operation is aborted.
template <class Impl>
void close_impl(std::unique_ptr<Impl>& impl) noexcept {
  if (impl && impl->sd.is_open()) {
    boost::system::error_code ignored;
    // The overload taking an error code does not throw, as noexcept requires here.
    impl->sd.close(ignored);
  }
}

}  // namespace

PipeReader::PipeReader() noexcept = default;
PipeReader::PipeReader(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
// Defined here because unique_ptr can destroy an Impl only where that type is complete.
PipeReader::~PipeReader() = default;

Task<Result<std::size_t, IoError>> PipeReader::read_some(std::span<char> buf) {
  return read_on(impl_.get(), buf);
}
bool PipeReader::is_open() const noexcept { return impl_ && impl_->sd.is_open(); }
void PipeReader::close() noexcept { close_impl(impl_); }

PipeWriter::PipeWriter() noexcept = default;
PipeWriter::PipeWriter(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

Task<Result<void, IoError>> PipeWriter::write_all(std::string_view bytes) {
  return write_on(impl_.get(), bytes);
}
bool PipeWriter::is_open() const noexcept { return impl_ && impl_->sd.is_open(); }
void PipeWriter::close() noexcept { close_impl(impl_); }

}  // namespace tavrix::process
