#pragma once
// The operating-system side of a session's loopback host: its private run
// folder and secret file, and sockets that no child process inherits.

#include <filesystem>
#include <string_view>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>

#include "tavrix/common/result.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::host {

// Creates `folder` with its missing parents; the folder itself is private to
// the user (0700 on Linux), also when it already existed.
Result<void, std::error_code> create_private_folder(const std::filesystem::path& folder);

// Creates `file`, which must not exist yet (nor be a link), readable and
// writable by the user only, and writes `content`. A failed write removes
// the file again.
Result<void, std::error_code> write_private_file(const std::filesystem::path& file, std::string_view content);

// A listener on 127.0.0.1 with a port the system chooses.
Result<boost::asio::ip::tcp::acceptor, std::error_code> open_loopback_listener(const rt::Executor& ex,
                                                                               int backlog);

// The next connection of `listener`, its socket closed on exec from the start.
rt::Task<Result<boost::asio::ip::tcp::socket, std::error_code>> accept_connection(
    boost::asio::ip::tcp::acceptor& listener);

}  // namespace tavrix::host
