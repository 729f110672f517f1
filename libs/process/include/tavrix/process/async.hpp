#pragma once
// The asynchronous kit's task and executor types, under the names this kit
// uses in its interface.

#include "tavrix/runtime/task.hpp"

namespace tavrix::process {

using rt::Executor;
using rt::Task;

}  // namespace tavrix::process
