#include "app/RunSummary.h"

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

void TRunTally::Count(const TSavedFile& file)
{
    // The engine counts these itself; a TLS connection not decrypted is no download either.
    if (!file.Incomplete.empty() || file.NotDecrypted)
        return;
    if (!file.Error.empty()) {
        ++FFilesFailed;
        return;
    }
    ++FFilesSaved;
    FBytesSaved += file.Len;
}

TRunFigures FiguresOf(TSniffThread& run, const TRunTally* tally)
{
    TRunFigures figures;
    if (tally) {
        figures.FilesSaved = tally->FilesSaved();
        figures.BytesSaved = tally->BytesSaved();
        figures.FilesFailed = tally->FilesFailed();
        figures.Replacing = tally->Replacing();
    }
    TEngine& engine = run.Engine();
    figures.FilesReplaced = engine.Http().Bodies.FilesReplaced;
    figures.Incomplete = engine.Http().Reports.IncompleteDownloads;
    figures.TlsNotDecrypted = engine.Tls().ConnectionsNotDecrypted;
    figures.KeptApart = engine.Http().Bodies.UnplacedRangeParts;
    figures.KernelDrops = run.Counters().KernelDrops;
    figures.KernelDropsKnown = run.Counters().KernelDropsKnown;
    figures.FramesCut = run.Counters().FramesCutBySnapLen;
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
    if (figures.TlsNotDecrypted)
        parts << Counted(figures.TlsNotDecrypted, "TLS not decrypted", "TLS not decrypted");
    parts << Counted(figures.KeptApart, "response kept apart", "responses kept apart");
    if (figures.Replacing)
        parts << Counted(figures.FilesReplaced, "file replaced", "files replaced");
    parts << (figures.KernelDropsKnown ? Counted(figures.KernelDrops, "kernel drop", "kernel drops")
                                       : QStringLiteral("kernel drops not known"));
    if (figures.FramesCut)
        parts << Counted(figures.FramesCut, "frame cut by snaplen", "frames cut by snaplen");
    return parts.join(QStringLiteral("; "));
}
