// ThreadSanitizer builds only. Qt paints big images in parts on its global thread pool and hands
// the parts over through its own locks, which Debian's Qt builds without ThreadSanitizer: every
// paint would look like races between the pool's threads. Only Qt's code runs there, so the pool
// keeps one thread for the whole run and ThreadSanitizer ignores what that thread touches.
#include <QCoreApplication>
#include <QSemaphore>
#include <QThreadPool>

// Exported by libtsan, missing from GCC 12's sanitizer/tsan_interface.h.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

namespace {

void ignoreQtPool() {
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->setMaxThreadCount(1);
    pool->setExpiryTimeout(-1);
    QSemaphore started;
    pool->start([&started] {
        __tsan_ignore_thread_begin();
        // Ended as the thread ends, at exit: a thread may not end with ignores on.
        static thread_local struct End {
            ~End() { __tsan_ignore_thread_end(); }
        } end;
        (void)end;
        started.release();
    });
    started.acquire();
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(ignoreQtPool)
