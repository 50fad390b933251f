// Waiting in a test for the preview's reads, which run off the GUI thread: the tests poll as the pages' timers
// would, without an event loop.
#pragma once

#include <chrono>
#include <thread>

#include "app/hex_view.h"
#include "app/preview_page.h"

// Until the hex view has shown the page it asked for.
inline void WaitForPage(CListCtrlHex& hex) {
    while (hex.PageLoading()) {
        hex.PollPage();
        if (hex.PageLoading()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// Until the page has shown the file asked for last, its first hex page included.
inline void WaitForPreview(PreView& page) {
    for (;;) {
        page.Poll();
        page.HexView()->PollPage();
        if (!page.ReadRunning() && !page.HexView()->PageLoading()) return;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}
