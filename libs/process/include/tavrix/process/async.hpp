#pragma once
// The coroutine and executor types of the asynchronous kit: a Task is an Asio
// awaitable and an Executor an Asio executor, so these are the very types
// tavrix::rt::Task and tavrix::rt::Executor name.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavrix::process {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

}  // namespace tavrix::process
