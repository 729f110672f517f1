#pragma once
// The whole process kit.

#include "tavrix/process/async.hpp"
#include "tavrix/process/child.hpp"
#include "tavrix/process/line_reader.hpp"
#include "tavrix/process/pipe.hpp"
#include "tavrix/process/read_all.hpp"
#include "tavrix/process/signals.hpp"
