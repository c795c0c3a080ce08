// The downloads list under load: rows arriving from a capture thread in bursts while the
// list is sorted by size, and the longest time the UI thread could not run its event loop.
// Not a test: it prints what it measured. Goal: the longest stall under 50 ms.
//
//   QT_QPA_PLATFORM=offscreen build/bench/kestrup_list_bench [rows] [burst] [pause-ms]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>

#include "app/DownloadsModel.h"
#include "app/DownloadsView.h"
#include "app/MainForm.h"

namespace {

// Ticks of a short timer on the UI thread: the longest gap between two is the longest time
// the event loop was held up.
class TStallMeter {
public:
    TStallMeter()
    {
        FTimer.setTimerType(Qt::PreciseTimer);
        FTimer.setInterval(1);
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Tick(); });
    }
    void Start()
    {
        FClock.start();
        FLast = 0;
        FLongest = 0;
        FTimer.start();
    }
    qint64 LongestMs() const { return FLongest; }

private:
    void Tick()
    {
        const qint64 now = FClock.elapsed();
        FLongest = std::max(FLongest, now - FLast);
        FLast = now;
    }
    QTimer FTimer;
    QElapsedTimer FClock;
    qint64 FLast = 0;
    qint64 FLongest = 0;
};

TSavedFile FileNumber(int i)
{
    TSavedFile file;
    file.Host = "host" + std::to_string(i % 97) + ".test";
    file.Path = "/dir" + std::to_string(i % 13) + "/file" + std::to_string(i) + (i % 3 ? ".png" : ".html");
    file.Status = 200;
    file.Method = "GET";
    // Sizes spread over the whole list, so that every burst sorts in everywhere.
    file.Len = static_cast<uint64_t>((i * 7919LL) % 1000003);
    file.Digest = std::string(64, 'a');
    return file;
}

struct TPhase {
    const char* Name;
    int Rows;
    int Burst;
    int PauseMs;
};

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rows = argc > 1 ? std::atoi(argv[1]) : MaxDownloadRows;
    const int burst = argc > 2 ? std::atoi(argv[2]) : 500;
    const int pause = argc > 3 ? std::atoi(argv[3]) : 20;

    const std::string dir = (std::filesystem::temp_directory_path() / "kestrup-list-bench").string();
    std::filesystem::create_directories(dir);
    TForm1 form;
    form.SettingsFileName = dir + "/Kestrup.ini";
    form.EditFolder->setText(QString::fromStdString(dir + "/out"));
    form.SetDownloadsShown(true);
    form.show();
    form.DownloadsView->SetSort(TDownloadsModel::ColumnSize, Qt::DescendingOrder);
    // Scrolled into the middle, where rows sort in above and below what is shown.
    QTableView* table = form.DownloadsView->TableDownloads;

    const TPhase phases[] = {
        {"filling the list", rows, burst, pause},
        {"list full, the oldest leaving", rows, burst, pause},
        {"one flood at once", rows, rows, 0},
    };
    std::printf("rows sorted by size, %d a burst every %d ms\n", burst, pause);
    int next = 0;
    for (const TPhase& phase : phases) {
        TStallMeter meter;
        meter.Start();
        std::atomic<bool> done{false};
        QElapsedTimer wall;
        wall.start();
        const int first = next;
        std::thread capture([&] {
            for (int i = 0; i < phase.Rows; ++i) {
                form.ConListFileSaved(FileNumber(first + i));
                if ((i + 1) % phase.Burst == 0 && phase.PauseMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(phase.PauseMs));
            }
            done = true;
        });
        while (!done || form.PendingDownloads() > 0) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (table->model()->rowCount() > 200 && table->verticalScrollBar()->value() == 0)
                table->scrollTo(table->model()->index(table->model()->rowCount() / 2, 0));
        }
        capture.join();
        QCoreApplication::processEvents();
        next += phase.Rows;
        std::printf("%-32s %6d rows in %5lld ms; longest stall of the UI thread %4lld ms; list holds %d\n", phase.Name,
                    phase.Rows, static_cast<long long>(wall.elapsed()), static_cast<long long>(meter.LongestMs()),
                    form.DownloadsView->Model->rowCount());
    }
    std::filesystem::remove_all(dir);
    return 0;
}
