#pragma once
// The desktop sign-in listener: sessions, commands and the loopback receiver.

#include "tavrix/oauth/commands.hpp"
#include "tavrix/oauth/fragment.hpp"
#include "tavrix/oauth/http.hpp"
#include "tavrix/oauth/listener.hpp"
#include "tavrix/oauth/page.hpp"
#include "tavrix/oauth/session.hpp"
