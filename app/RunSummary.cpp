#include "app/RunSummary.h"

#include <functional>

#include <QLocale>
#include <QStringList>

#include "capture/Engine.h"
#include "capture/SniffThread.h"

namespace {

QString Counted(uint64_t count, const char* one, const char* many)
{
    return QStringLiteral("%1 %2").arg(count).arg(QString::fromLatin1(count == 1 ? one : many));
}

} // namespace

bool TRunTally::SavedBefore(const std::string& name)
{
    std::lock_guard<std::mutex> lock(FNamesLock);
    return !FNames.insert(std::hash<std::string>()(name)).second;
}

void TRunTally::Count(const TSavedFile& file)
{
    if (!file.Incomplete.empty())
        return; // the engine counts these itself
    if (!file.Error.empty()) {
        ++FFilesFailed;
        return;
    }
    ++FFilesSaved;
    FBytesSaved += file.Len;
    // A range part goes into its file on purpose, and a part kept apart never takes a name.
    const bool rangePart = file.Status == 206 && file.Offset > 0;
    if (!FReplacing || rangePart || file.KeptApart)
        return;
    if (SavedBefore(file.FinalPath))
        ++FFilesReplaced;
    if (!file.DecodedPath.empty() && SavedBefore(file.DecodedPath))
        ++FFilesReplaced;
}

TRunFigures FiguresOf(TSniffThread& run, const TRunTally* tally)
{
    TRunFigures figures;
    if (tally) {
        figures.FilesSaved = tally->FilesSaved();
        figures.BytesSaved = tally->BytesSaved();
        figures.FilesFailed = tally->FilesFailed();
        figures.Replacing = tally->Replacing();
        figures.FilesReplaced = tally->FilesReplaced();
    }
    TEngine& engine = run.Engine();
    figures.Incomplete = engine.Http().Reports.IncompleteDownloads;
    figures.KeptApart = engine.Http().Bodies.UnplacedRangeParts;
    figures.KernelDrops = run.Counters().KernelDrops;
    figures.KernelDropsKnown = run.Counters().KernelDropsKnown;
    return figures;
}

QString SummaryText(const TRunFigures& figures)
{
    QStringList parts;
    parts << Counted(figures.FilesSaved, "file saved", "files saved") + QStringLiteral(", ") +
                 QLocale::system().formattedDataSize(static_cast<qint64>(figures.BytesSaved));
    if (figures.FilesFailed)
        parts << Counted(figures.FilesFailed, "not written", "not written");
    parts << Counted(figures.Incomplete, "incomplete", "incomplete");
    parts << Counted(figures.KeptApart, "response kept apart", "responses kept apart");
    if (figures.Replacing)
        parts << Counted(figures.FilesReplaced, "file replaced", "files replaced");
    parts << (figures.KernelDropsKnown ? Counted(figures.KernelDrops, "kernel drop", "kernel drops")
                                       : QStringLiteral("kernel drops not known"));
    return parts.join(QStringLiteral("; "));
}
