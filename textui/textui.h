// The text-mode window library.
#pragma once

#include "textui/list_window.h"
#include "textui/message_window.h"
#include "textui/screen.h"
#include "textui/window.h"
