#pragma once
// The descriptors behind PipeReader and PipeWriter (Linux).

#include <boost/asio/posix/stream_descriptor.hpp>

#include "tavrix/process/pipe.hpp"

namespace tavrix::process {

struct PipeReader::Impl {
  boost::asio::posix::stream_descriptor sd;
};

struct PipeWriter::Impl {
  boost::asio::posix::stream_descriptor sd;
};

}  // namespace tavrix::process
