/*
 * Does the proxy's system work on Linux: a private folder and file for the secret, a listener on
 * the loopback address, and the accepting of its connections. Failures come back as error codes
 * from errno or Asio. Raw descriptors are opened close-on-exec and are closed here by hand until a
 * socket object has taken them over.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrix/host/proxy_platform.hpp"

namespace tavrix::host {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

Result<void, std::error_code> create_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(ec);
  // No link in the last step: the folder itself is ours.
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return err(last_error());
  // lstat doesn't follow a link, so a link to a folder fails here, as does a folder of another
  // user.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return err(std::make_error_code(std::errc::not_a_directory));
  // An existing folder keeps its old mode through create_directories, and a new one depends on the
  // umask, so the mode is set either way.
  if (::chmod(folder.c_str(), 0700) != 0) return err(last_error());
  return {};
}

Result<void, std::error_code> write_private_file(const fs::path& file, std::string_view content) {
  // O_EXCL makes an existing file an error instead of reusing it with its old mode and content.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(last_error());
  std::size_t done = 0;
  // write may take only part: after 10 of 64 bytes the next round starts at byte 10.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is read before close and unlink, which may overwrite it.
      std::error_code ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      ::close(fd);
      ::unlink(file.c_str());
      return err(ec);
    }
    done += static_cast<std::size_t>(n);
  }
  // close can still report a failed write, so the file counts as written only after it.
  if (::close(fd) != 0) {
    std::error_code ec = last_error();
    ::unlink(file.c_str());
    return err(ec);
  }
  return {};
}

Result<tcp::acceptor, std::error_code> open_loopback_listener(const rt::Executor& ex, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return err(last_error());
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return err(std::error_code(ec));
  }
  acceptor.non_blocking(true, ec);
  // Port 0 lets the kernel pick a free port; the server reads it back from the acceptor.
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (ec) return err(std::error_code(ec));
  return acceptor;
}

rt::Task<Result<tcp::socket, std::error_code>> accept_connection(tcp::acceptor& listener) {
  for (;;) {
    boost::system::error_code ec;
    co_await listener.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return err(std::error_code(ec));
    // The listener doesn't block, so if the connection is gone again this returns EAGAIN and the
    // loop waits anew.
    const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Another waiter took it, or the peer gave up before we took it.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) continue;
      co_return err(last_error());
    }
    tcp::socket socket(listener.get_executor());
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      co_return err(std::error_code(ec));
    }
    co_return Result<tcp::socket, std::error_code>(std::move(socket));
  }
}

}  // namespace tavrix::host
