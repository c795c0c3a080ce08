// The downloads list's parts around the rows: the summary of the latest run, the host
// choice, the details pane, the pictures-only grid and the icons by kind, dragging rows out
// and opening the output folder; on the offscreen platform.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDateTime>
#include <QHeaderView>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QMimeData>
#include <QMimeDatabase>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include "FrameBuilder.h"
#include "app/DownloadDetails.h"
#include "app/DownloadsModel.h"
#include "app/DownloadsView.h"
#include "app/FileKinds.h"
#include "app/HostsModel.h"
#include "app/MainForm.h"
#include "app/RunSummary.h"
#include "capture/CaptureRun.h"
#include "capture/Engine.h"
#include "capture/PcapNet.h"
#include "capture/SniffThread.h"
#include "cli/Index.h"
#include "platform/NetOrder.h"

namespace fs = std::filesystem;

namespace {

class TDownloadsListTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!PcapLib)
            BindPcap();
        Dir = MakeTempDir("downloads-list");
        Out = Dir + "/out";
        fs::create_directories(Out);
        Form = std::make_unique<TForm1>();
        Form->SettingsFileName = Dir + "/Kestrup.ini";
        Form->ShowMessage = [this](const QString& text, const QString&) { Messages.push_back(text); };
        View = Form->DownloadsView;
        View->OpenUrl = [this](const QUrl& url) {
            Opened.push_back(url);
            return true;
        };
        Form->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
        Form->EditFolder->setText(QString::fromStdString(Out));
        Form->CheckBoxFolders->setChecked(true);
        Form->SetDownloadsShown(true);
        Model = View->Model;
    }

    void TearDown() override
    {
        Form.reset();
        fs::remove_all(Dir);
    }

    // A capture file played through a run the window starts, as Start starts a live one.
    void RunThroughTheWindow(const std::string& file)
    {
        TCaptureSource source;
        source.Files = {file};
        auto tally = std::make_shared<TRunTally>(Form->CheckBoxReplace->isChecked());
        auto run = std::make_unique<TCaptureRun>(std::move(source), Form->NewEngine(tally));
        const TOpenResult opened = run->Open();
        ASSERT_TRUE(opened.Ok()) << opened.Reason;
        Form->StartRun(std::move(run), tally);
        ASSERT_TRUE(QTest::qWaitFor([&] { return Form->Sniffer()->Finished(); }, 20000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return Form->PendingDownloads() == 0; }, 5000));
        QCoreApplication::processEvents();
    }

    TDownloadEvent Event(const std::string& host, const std::string& path, const std::string& finalPath,
                         uint64_t len = 0)
    {
        TDownloadEvent e;
        e.File.Host = host;
        e.File.Path = path;
        e.File.Status = 200;
        e.File.FinalPath = finalPath;
        e.File.Len = len;
        e.Folder = Out;
        return e;
    }

    std::vector<std::string> NamesIn(const QAbstractItemModel* model) const
    {
        std::vector<std::string> names;
        for (int row = 0; row < model->rowCount(); ++row)
            names.push_back(model->index(row, TDownloadsModel::ColumnName).data().toString().toStdString());
        return names;
    }

    std::string Dir, Out;
    std::unique_ptr<TForm1> Form;
    TDownloadsView* View = nullptr;
    TDownloadsModel* Model = nullptr;
    std::vector<QString> Messages;
    std::vector<QUrl> Opened;
};

struct TCaptureBuilder {
    std::vector<TPcapRecord> Records;
    uint16_t NextPort = 41000;

    void Add(const TFrameSpec& spec)
    {
        Records.push_back({1700000000, static_cast<int32_t>(Records.size()), BuildFrame(spec)});
    }
    // One request and the server's answer in one segment; fin: the server closes with it.
    void Exchange(const std::string& request, const std::string& response, bool fin = true)
    {
        TTcpTalk talk;
        talk.Client.SrcIP = "198.18.0.1";
        talk.Client.DstIP = "198.18.0.2";
        talk.Client.SrcPort = NextPort++;
        Add(talk.Syn());
        Add(talk.FromClient(request));
        Add(talk.FromServer(response, 5000, fin ? 0x19 : 0x18));
    }
    // A TLS session of tests/data/tls ("C hex" and "S hex" lines, one a segment each way),
    // opened and closed on its own client port to 443, its bytes in segments of 1460.
    void TlsSession(const std::string& name)
    {
        TTcpTalk talk;
        talk.Client.SrcPort = NextPort++;
        talk.Client.DstPort = 443;
        Add(talk.Syn());
        Add(talk.FromServer("", talk.ServerSeq - 1, 0x12));
        std::istringstream lines(ReadWholeFile(std::string(KESTRUP_TEST_DATA) + "/tls/" + name + ".session"));
        std::string side, hex;
        while (lines >> side >> hex) {
            std::string bytes;
            for (size_t at = 0; at + 1 < hex.size(); at += 2)
                bytes.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
            for (size_t at = 0; at < bytes.size(); at += 1460) {
                const std::string piece = bytes.substr(at, 1460);
                if (side == "C") {
                    Add(talk.FromClient(piece));
                    talk.ClientSeq += static_cast<uint32_t>(piece.size());
                } else {
                    Add(talk.FromServer(piece, talk.ServerSeq));
                    talk.ServerSeq += static_cast<uint32_t>(piece.size());
                    Add(talk.FromClient("", 0x10));
                }
            }
        }
        Add(talk.FromServer("", talk.ServerSeq, 0x11));
        ++talk.ServerSeq;
        Add(talk.FromClient("", 0x11));
    }
    void Write(const std::string& file) const { WritePcapFile(file, Records); }
};

// The secrets of a key log file: the last word of each line that is not a comment.
std::vector<std::string> SecretsOf(const std::string& keyLog)
{
    std::vector<std::string> secrets;
    std::istringstream lines(ReadWholeFile(keyLog));
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#')
            secrets.push_back(line.substr(line.rfind(' ') + 1));
    return secrets;
}

TEST_F(TDownloadsListTest, SummaryLineCountsWhatTheRunReported)
{
    EXPECT_EQ(View->LabelSummary->text(), QStringLiteral("No capture yet."));
    TCaptureBuilder capture;
    const auto get = [](const std::string& path, const std::string& extra = "") {
        return "GET " + path + " HTTP/1.1\r\nHost: sum.test\r\n" + extra + "\r\n";
    };
    capture.Exchange(get("/a.txt"), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    capture.Exchange(get("/a.txt"), "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhello2");
    // 400 of 1000 bytes, then the server closes.
    capture.Exchange(get("/cut.bin"), "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(400, 'x'));
    // A range part of a file that never came: it waits, and is kept apart when the run ends.
    capture.Exchange(
        get("/big.bin", "Range: bytes=100-199\r\n"),
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/1000\r\nContent-Length: 100\r\n\r\n" +
            std::string(100, 'r'));
    capture.Write(Dir + "/summary.pcap");

    struct {
        bool Replace;
        uint64_t Replaced;
    } runs[] = {
        {false, 0},
        // The files of the run before are in the folder: the two bodies of a.txt replace its
        // file in turn, and the part kept apart replaces the one kept before.
        {true, 3},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.Replace ? "replacing" : "keeping every version");
        Form->CheckBoxReplace->setChecked(r.Replace);
        RunThroughTheWindow(Dir + "/summary.pcap");
        TEngine& engine = Form->Sniffer()->Engine();
        const TRunFigures figures = Form->RunFigures();
        EXPECT_EQ(figures.FilesSaved, 3u) << "two of a.txt and the part kept apart";
        EXPECT_EQ(figures.BytesSaved, 5u + 6u + 100u);
        EXPECT_EQ(figures.Incomplete, 1u);
        EXPECT_EQ(figures.Incomplete, engine.Http().Reports.IncompleteDownloads.load());
        EXPECT_EQ(figures.KeptApart, 1u);
        EXPECT_EQ(figures.KeptApart, engine.Http().Bodies.UnplacedRangeParts.load());
        EXPECT_EQ(figures.KernelDrops, Form->Sniffer()->Counters().KernelDrops.load());
        EXPECT_EQ(figures.Replacing, r.Replace);
        EXPECT_EQ(figures.FilesReplaced, r.Replaced);

        Form->ShowRunLosses();
        const QString line = View->LabelSummary->text();
        EXPECT_TRUE(line.startsWith(QStringLiteral("3 files saved, 111 bytes; "))) << line.toStdString();
        EXPECT_TRUE(line.contains(QStringLiteral("; 1 incomplete; 1 response kept apart; "))) << line.toStdString();
        EXPECT_EQ(line.contains(QStringLiteral("3 files replaced")), r.Replace) << line.toStdString();
        EXPECT_EQ(line, SummaryText(figures));
    }
    // Counted per run, not per list: the list holds both runs' rows.
    EXPECT_EQ(Model->rowCount(), 2 * 4);
}

// Frames the snapshot length cut are named only when there were some.
TEST(RunSummary, FramesCutAreShownWhenThereAreAny)
{
    TRunFigures figures;
    figures.KernelDropsKnown = true;
    EXPECT_FALSE(SummaryText(figures).contains(QStringLiteral("cut"))) << SummaryText(figures).toStdString();
    figures.FramesCut = 2;
    EXPECT_TRUE(SummaryText(figures).endsWith(QStringLiteral("; 0 kernel drops; 2 frames cut by snaplen")))
        << SummaryText(figures).toStdString();
}

TEST(RunSummary, TlsConnectionsNotDecryptedAreShownWhenThereAreAny)
{
    struct {
        uint64_t NotDecrypted;
        const char* Part; // what follows "; 2 incomplete"
    } cases[] = {
        {0, "; 2 incomplete; 0 responses kept apart; "},
        {1, "; 2 incomplete; 1 TLS not decrypted; 0 responses kept apart; "},
        {7, "; 2 incomplete; 7 TLS not decrypted; 0 responses kept apart; "},
    };
    for (const auto& c : cases) {
        TRunFigures figures;
        figures.KernelDropsKnown = true;
        figures.Incomplete = 2;
        figures.TlsNotDecrypted = c.NotDecrypted;
        const QString line = SummaryText(figures);
        EXPECT_TRUE(line.contains(QString::fromLatin1(c.Part))) << line.toStdString();
    }
    // A connection not decrypted is no download: the run's tally leaves it out.
    TRunTally tally(false);
    TSavedFile connection;
    connection.Host = "tls.test";
    connection.NotDecrypted = true;
    connection.Incomplete = "not decrypted: the key log has no CLIENT_RANDOM for the session's client random";
    tally.Count(connection);
    EXPECT_EQ(tally.FilesSaved(), 0u);
    EXPECT_EQ(tally.FilesFailed(), 0u);
}

// Over TLS and HTTP/2 the state says so in short, the details in full, and the URL is the
// one the browser had.
TEST_F(TDownloadsListTest, TlsAndHttp2DownloadsSayHowTheyCame)
{
    const std::string tls13 = "TLS 1.3 TLS_AES_128_GCM_SHA256";
    const std::string tls12 = "TLS 1.2 TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256";
    struct {
        const char* What;
        std::string Tls;
        uint32_t H2Stream;
        const char* Method;
        uint16_t Port;
        const char* Incomplete;
        const char* State;
        const char* Url;
    } cases[] = {
        {"TLS, HTTP/1.1", tls13, 0, "GET", 443, "", "saved (TLS 1.3)", "https://tls.test/a.txt"},
        {"TLS, HTTP/2", tls13, 5, "GET", 443, "", "saved (TLS 1.3, h2)", "https://tls.test/a.txt"},
        {"plain HTTP/2", "", 3, "GET", 80, "", "saved (h2)", "http://tls.test/a.txt"},
        {"a post over TLS 1.2 and HTTP/2 on a port of its own", tls12, 1, "POST", 8443, "",
         "saved (POST, TLS 1.2, h2)", "https://tls.test:8443/a.txt"},
        {"plain HTTP on 443 keeps its port", "", 0, "GET", 443, "", "saved", "http://tls.test:443/a.txt"},
        {"cut short over TLS, what came kept", tls13, 0, "GET", 443, "incomplete: 3 of 9 bytes received",
         "incomplete: 3 of 9 bytes received, kept (TLS 1.3)", "https://tls.test/a.txt"},
    };
    TDownloadDetails* details = View->Details;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        WriteWholeFile(Out + "/a.txt", "tls bytes");
        TDownloadEvent event = Event("tls.test", "/a.txt", Out + "/a.txt", 9);
        event.File.Endpoints.Tls = c.Tls;
        event.File.Endpoints.ServerPort = HostPort(c.Port);
        event.File.H2Stream = c.H2Stream;
        event.File.Method = c.Method;
        event.File.Incomplete = c.Incomplete;
        event.TimeMs = QDateTime::currentMSecsSinceEpoch() + 60000 + Model->rowCount(); // newest on top
        Model->AddDownloads({event});
        View->TableDownloads->setCurrentIndex(View->TableDownloads->model()->index(0, 0));
        ASSERT_EQ(View->CurrentRow(), 0);

        const QModelIndex state = Model->index(0, TDownloadsModel::ColumnState);
        EXPECT_EQ(state.data().toString().toStdString(), c.State);
        EXPECT_EQ(state.data(Qt::ToolTipRole).toString().toStdString(), c.State);
        EXPECT_EQ(details->Value(TDownloadDetails::State).toStdString(), c.State);
        EXPECT_EQ(details->Value(TDownloadDetails::Url).toStdString(), c.Url);
        EXPECT_EQ(details->Value(TDownloadDetails::Tls).toStdString(), c.Tls) << "version and suite";
        EXPECT_EQ(details->Edit(TDownloadDetails::Tls)->isVisibleTo(details), !c.Tls.empty());
        EXPECT_EQ(details->Value(TDownloadDetails::H2Stream),
                  c.H2Stream ? QString::number(c.H2Stream) : QString());
        EXPECT_EQ(details->Edit(TDownloadDetails::H2Stream)->isVisibleTo(details), c.H2Stream != 0);
    }
}

// A TLS connection not decrypted is a row of its own that names its server and why, and
// nothing a download has: no name, no size, no type, no file.
TEST_F(TDownloadsListTest, ConnectionNotDecryptedIsARowOfItsOwn)
{
    const std::string why = "not decrypted: the key log has no CLIENT_RANDOM for the session's client random";
    TDownloadEvent event = Event("secure.test", "", "");
    event.File.Status = 0;
    event.File.NotDecrypted = true;
    event.File.Incomplete = why;
    event.File.Endpoints.Tls = "TLS 1.2 TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256";
    event.File.Endpoints.ServerPort = HostPort(443);
    Model->AddDownloads({event});
    ASSERT_EQ(Model->rowCount(), 1);

    const auto cell = [&](int column, int role = Qt::DisplayRole) { return Model->index(0, column).data(role); };
    EXPECT_EQ(cell(TDownloadsModel::ColumnHost).toString(), QStringLiteral("secure.test"));
    EXPECT_EQ(cell(TDownloadsModel::ColumnName).toString(), QString());
    EXPECT_EQ(cell(TDownloadsModel::ColumnSize).toString(), QString()) << "not an empty file";
    EXPECT_EQ(cell(TDownloadsModel::ColumnType).toString(), QString());
    EXPECT_EQ(cell(TDownloadsModel::ColumnState).toString(), QStringLiteral("not decrypted"));
    EXPECT_EQ(cell(TDownloadsModel::ColumnState, Qt::ToolTipRole).toString().toStdString(), why);
    EXPECT_EQ(cell(TDownloadsModel::ColumnHost, Qt::ToolTipRole).toString().toStdString(), why) << "no file to name";
    EXPECT_EQ(cell(TDownloadsModel::ColumnState, TDownloadsModel::StateRole).toInt(),
              static_cast<int>(TDownloadState::NotDecrypted));
    EXPECT_TRUE(cell(TDownloadsModel::ColumnState, Qt::BackgroundRole).isValid()) << "it stands out";
    EXPECT_FALSE(Model->flags(Model->index(0, 0)) & Qt::ItemIsDragEnabled);
    EXPECT_EQ(Model->Row(0).Thumbnail, TThumbnailState::None);

    View->TableDownloads->setCurrentIndex(View->TableDownloads->model()->index(0, 0));
    TDownloadDetails* details = View->Details;
    EXPECT_EQ(details->Value(TDownloadDetails::State).toStdString(), why);
    EXPECT_EQ(details->Value(TDownloadDetails::Url), QStringLiteral("https://secure.test"));
    EXPECT_EQ(details->Value(TDownloadDetails::Tls), QStringLiteral("TLS 1.2 TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"));
    EXPECT_EQ(details->Value(TDownloadDetails::Size), QString());
    EXPECT_EQ(details->Value(TDownloadDetails::Status), QString());
    EXPECT_EQ(details->Value(TDownloadDetails::File), QStringLiteral("(none on disk)"));
    View->OpenRow(0);
    EXPECT_TRUE(Opened.empty());
}

// End to end through the window: the key log of the field decrypts one session of a
// capture, the other is named not decrypted, a download named like the key log is refused,
// and no secret reaches the list, the details, the status bar or the settings file.
TEST_F(TDownloadsListTest, KeyLogOfTheFieldDecryptsTheRunAndStaysTheBrowsers)
{
    const std::string keyLog = Out + "/keys.log";
    const std::string keys = ReadWholeFile(std::string(KESTRUP_TEST_DATA) + "/tls/tls13-aes128.keys");
    WriteWholeFile(keyLog, keys);
    TCaptureBuilder capture;
    capture.TlsSession("tls13-aes128");
    capture.TlsSession("tls12-gcm"); // its keys are not in the log
    capture.Exchange("GET  HTTP/1.1\r\nHost: keys.log\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEVIL!");
    capture.Write(Dir + "/tls.pcap");
    // The host alone names the file, in the output folder; a download may replace a file.
    Form->CheckBoxFolders->setChecked(false);
    Form->CheckBoxReplace->setChecked(true);
    Form->EditKeyLog->setText(QString::fromStdString(keyLog));

    RunThroughTheWindow(Dir + "/tls.pcap");
    EXPECT_TRUE(ReadWholeFile(keyLog) == keys) << "the key log is the browser's";
    ASSERT_EQ(Model->rowCount(), 3);
    int saved = -1, named = -1, refused = -1;
    for (int row = 0; row < Model->rowCount(); ++row) {
        switch (Model->Row(row).State) {
        case TDownloadState::Saved: saved = row; break;
        case TDownloadState::NotDecrypted: named = row; break;
        case TDownloadState::Failed: refused = row; break;
        default: break;
        }
    }
    ASSERT_GE(saved, 0);
    ASSERT_GE(named, 0);
    ASSERT_GE(refused, 0);
    const TDownloadRow& file = Model->Row(saved);
    EXPECT_EQ(file.Name, QStringLiteral("/small.txt"));
    EXPECT_EQ(file.StateText, QStringLiteral("saved (TLS 1.3)"));
    EXPECT_TRUE(ReadWholeFile(file.FinalPath) == ReadWholeFile(std::string(KESTRUP_TEST_DATA) + "/tls/small.txt"));
    EXPECT_EQ(Model->UrlOf(saved).left(8), QStringLiteral("https://"));
    View->Details->ShowRow(*Model, saved);
    EXPECT_EQ(View->Details->Value(TDownloadDetails::Tls).left(8), QStringLiteral("TLS 1.3 "));
    const TDownloadRow& connection = Model->Row(named);
    EXPECT_EQ(connection.StateText, QStringLiteral("not decrypted"));
    EXPECT_EQ(connection.StateInFull,
              QStringLiteral("not decrypted: the key log has no CLIENT_RANDOM for the session's client random"));
    EXPECT_EQ(connection.Endpoints.Tls.rfind("TLS 1.2 ", 0), 0u) << connection.Endpoints.Tls;
    EXPECT_EQ(connection.Host, QStringLiteral("10.0.0.2")) << "curl named no server for an address";
    EXPECT_TRUE(connection.Name.isEmpty());

    const TRunFigures figures = Form->RunFigures();
    EXPECT_EQ(figures.FilesSaved, 1u);
    EXPECT_EQ(figures.FilesFailed, 1u);
    EXPECT_EQ(figures.Incomplete, 0u);
    EXPECT_EQ(figures.TlsNotDecrypted, 1u);
    Form->ShowRunLosses();
    const QString line = View->LabelSummary->text();
    EXPECT_TRUE(line.startsWith(QStringLiteral("1 file saved, "))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("; 0 incomplete; 1 TLS not decrypted; "))) << line.toStdString();

    // What the window shows and keeps holds the key log's name at most, never what it holds.
    Form->SaveSettings();
    QStringList shown{Form->PanelText(TStatusPanel::Event), line,
                      QString::fromStdString(ReadWholeFile(Form->SettingsFileName))};
    for (int row = 0; row < Model->rowCount(); ++row) {
        for (int column = 0; column < TDownloadsModel::ColumnCount; ++column)
            for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole)})
                shown << Model->index(row, column).data(role).toString();
        View->TableDownloads->setCurrentIndex(View->TableDownloads->model()->index(row, 0));
        for (int field = 0; field < TDownloadDetails::FieldCount; ++field)
            shown << View->Details->Value(static_cast<TDownloadDetails::TField>(field));
    }
    const std::vector<std::string> secrets = SecretsOf(keyLog);
    ASSERT_GE(secrets.size(), 5u);
    const QString all = shown.join(QLatin1Char('\n'));
    for (const std::string& secret : secrets) {
        ASSERT_GE(secret.size(), 64u);
        EXPECT_FALSE(all.contains(QString::fromStdString(secret), Qt::CaseInsensitive));
        // Not even a part of one.
        EXPECT_FALSE(all.contains(QString::fromStdString(secret.substr(0, 16)), Qt::CaseInsensitive));
    }
    EXPECT_TRUE(all.contains(QString::fromStdString("TlsKeyLog=" + keyLog)));
}

TEST_F(TDownloadsListTest, HostChoiceCountsFilesAndBytesAndNarrowsTheList)
{
    std::deque<TDownloadEvent> events = {
        Event("b.test", "/1", Out + "/1", 1000),
        Event("a.test", "/2", Out + "/2", 10),
        Event("b.test", "/3", Out + "/3", 24),
        Event("C.test", "/4", Out + "/4", 0),
    };
    Model->AddDownloads(events);
    QComboBox* hosts = View->ComboBoxHosts;
    const auto entries = [&] {
        std::vector<std::string> texts;
        for (int i = 0; i < hosts->count(); ++i)
            texts.push_back(hosts->itemText(i).toStdString());
        return texts;
    };
    EXPECT_EQ(entries(), std::vector<std::string>({"All hosts (4 files, 1.01 KiB)", "a.test (1 file, 10 bytes)",
                                                   "b.test (2 files, 1.00 KiB)", "C.test (1 file, 0 bytes)"}));
    EXPECT_EQ(hosts->currentIndex(), 0);
    const QAbstractItemModel* shown = View->TableDownloads->model();
    EXPECT_EQ(shown->rowCount(), 4);

    hosts->setCurrentIndex(2);
    EXPECT_EQ(NamesIn(shown), std::vector<std::string>({"/3", "/1"}));
    // With the filter box too; rows that come for the host chosen show, others do not.
    QTest::keyClicks(View->EditDownloadsFilter, QStringLiteral("3"));
    EXPECT_EQ(NamesIn(shown), std::vector<std::string>({"/3"}));
    View->EditDownloadsFilter->clear();
    Model->AddDownloads({Event("b.test", "/5", Out + "/5", 6), Event("a.test", "/6", Out + "/6", 1),
                         Event("aa.test", "/7", Out + "/7", 1)});
    EXPECT_EQ(hosts->currentText(), QStringLiteral("b.test (3 files, 1.01 KiB)")) << "the choice stays on its host";
    EXPECT_EQ(NamesIn(shown), std::vector<std::string>({"/5", "/3", "/1"}));
    EXPECT_EQ(hosts->itemData(hosts->currentIndex(), THostsModel::BytesRole).toULongLong(), 1030u);

    // Rows that leave the list leave the counts; a host with none left goes.
    std::deque<TDownloadEvent> flood;
    for (int i = 0; i < MaxDownloadRows - 2; ++i)
        flood.push_back(Event("flood.test", "/f", "", 2));
    Model->AddDownloads(flood);
    EXPECT_EQ(entries(),
              std::vector<std::string>({"All hosts (20000 files, 39.06 KiB)", "a.test (1 file, 1 bytes)",
                                        "aa.test (1 file, 1 bytes)", "flood.test (19998 files, 39.06 KiB)"}));
    EXPECT_EQ(hosts->currentIndex(), 0) << "its host gone, the choice is every host again";
    EXPECT_EQ(shown->rowCount(), MaxDownloadRows);
}

// The values of a kestrup-cli index line, as text.
std::map<std::string, std::string> IndexValues(const std::string& line)
{
    std::map<std::string, std::string> values;
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    for (auto it = object.begin(); it != object.end(); ++it)
        values[it.key().toStdString()] =
            it->isString() ? it->toString().toStdString() : QString::number(it->toVariant().toLongLong()).toStdString();
    return values;
}

TEST_F(TDownloadsListTest, DetailsPaneHoldsTheIndexLineOfTheSameFile)
{
    // The engine the window builds, its files also written as kestrup-cli's index lines.
    TCaptureSource source;
    source.Files = {std::string(KESTRUP_TEST_DATA) + "/http-session.pcap"};
    std::unique_ptr<TEngine> engine = Form->NewEngine();
    std::vector<std::string> lines;
    auto toWindow = engine->Http().Reports.OnFileSaved;
    engine->Http().Reports.OnFileSaved = [&, toWindow](const TSavedFile& file) {
        lines.push_back(IndexLine(file, timeval{}));
        toWindow(file);
    };
    TCaptureRun run(std::move(source), std::move(engine));
    ASSERT_TRUE(run.Open().Ok());
    run.Start();
    run.WaitFor();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Model->rowCount() == static_cast<int>(lines.size()); }, 10000));
    ASSERT_GE(lines.size(), 6u);

    QTableView* table = View->TableDownloads;
    TDownloadDetails* details = View->Details;
    bool sawDecoded = false;
    for (int shownRow = 0; shownRow < table->model()->rowCount(); ++shownRow) {
        table->setCurrentIndex(table->model()->index(shownRow, 0));
        const int row = View->CurrentRow();
        // Newest first: the row's event is the line counted from the end.
        const auto index = IndexValues(lines[lines.size() - 1 - static_cast<size_t>(row)]);
        SCOPED_TRACE(index.at("path"));
        const bool decoded = index.count("decoded_file") > 0;
        sawDecoded |= decoded;
        const auto value = [&](TDownloadDetails::TField field) { return details->Value(field).toStdString(); };
        EXPECT_EQ(value(TDownloadDetails::Url), "http://" + index.at("host") + index.at("path"));
        EXPECT_EQ(value(TDownloadDetails::Client), index.at("client") + ":" + index.at("client_port"));
        EXPECT_EQ(value(TDownloadDetails::Server), index.at("server") + ":" + index.at("server_port"));
        EXPECT_EQ(value(TDownloadDetails::Method), index.at("method"));
        EXPECT_EQ(value(TDownloadDetails::Status), index.at("status"));
        EXPECT_EQ(value(TDownloadDetails::Size), index.at(decoded ? "decoded_bytes" : "bytes") + " bytes");
        EXPECT_EQ(value(TDownloadDetails::Sha256), index.at(decoded ? "decoded_sha256" : "sha256"));
        EXPECT_EQ(value(TDownloadDetails::File), index.at(decoded ? "decoded_file" : "file"));
        EXPECT_EQ(value(TDownloadDetails::AsItCame),
                  decoded ? index.at("file") + " (" + index.at("encoding") + ")" : "");
        EXPECT_EQ(details->Edit(TDownloadDetails::AsItCame)->isVisibleTo(details), decoded);
        EXPECT_EQ(value(TDownloadDetails::Type), Model->Row(row).Type.toStdString());
        EXPECT_EQ(value(TDownloadDetails::State), Model->Row(row).StateText.toStdString()) << "in full";
        EXPECT_EQ(value(TDownloadDetails::Time),
                  QDateTime::fromMSecsSinceEpoch(Model->Row(row).TimeMs).toString(Qt::ISODateWithMs).toStdString());
        // Every value can be selected and copied, none changed.
        QLineEdit* url = details->Edit(TDownloadDetails::Url);
        EXPECT_TRUE(url->isReadOnly());
        url->selectAll();
        EXPECT_EQ(url->selectedText().toStdString(), value(TDownloadDetails::Url));
    }
    EXPECT_TRUE(sawDecoded) << "the session's gzip page is decoded by default";

    // A port the Host header leaves out is the server's; without a current row all is empty.
    TDownloadEvent event = Event("noport.test", "/x?a=1&b=2", "");
    event.TimeMs = QDateTime::currentMSecsSinceEpoch() + 60000; // on top, newest first
    event.File.Endpoints.ServerPort = HostPort(8080);           // as the headers carry it
    Model->AddDownloads({event});
    table->setCurrentIndex(table->model()->index(0, 0));
    EXPECT_EQ(details->Value(TDownloadDetails::Url), QStringLiteral("http://noport.test:8080/x?a=1&b=2"));
    EXPECT_EQ(details->Value(TDownloadDetails::File), QStringLiteral("(none on disk)"));
    table->setCurrentIndex(QModelIndex());
    EXPECT_EQ(details->Value(TDownloadDetails::Url), QString());
}

TEST_F(TDownloadsListTest, RecordedCaptureSortsBySizeAsNumbersAndEveryColumnInOrder)
{
    TCaptureSource source;
    source.Files = {std::string(KESTRUP_TEST_DATA) + "/http-session.pcap"};
    TCaptureRun run(std::move(source), Form->NewEngine());
    ASSERT_TRUE(run.Open().Ok());
    run.Start();
    run.WaitFor();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Form->PendingDownloads() == 0; }, 10000));
    QCoreApplication::processEvents();
    ASSERT_GE(Model->rowCount(), 6);
    QTableView* table = View->TableDownloads;
    const auto rowsShown = [&] {
        std::vector<const TDownloadRow*> rows;
        for (int i = 0; i < table->model()->rowCount(); ++i)
            rows.push_back(&Model->Row(View->SourceRow(table->model()->index(i, 0))));
        return rows;
    };
    std::vector<std::string> sizesAsText;
    for (const TDownloadRow* row : rowsShown())
        sizesAsText.push_back(std::to_string(row->Size));
    std::sort(sizesAsText.begin(), sizesAsText.end());

    for (int column = 0; column < TDownloadsModel::ColumnCount; ++column)
        for (Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
            SCOPED_TRACE(testing::Message() << "column " << column << " order " << order);
            View->SetSort(column, order);
            const std::vector<const TDownloadRow*> rows = rowsShown();
            for (size_t i = 1; i < rows.size(); ++i) {
                const TDownloadRow& a = *rows[order == Qt::AscendingOrder ? i - 1 : i];
                const TDownloadRow& b = *rows[order == Qt::AscendingOrder ? i : i - 1];
                switch (column) {
                case TDownloadsModel::ColumnTime:
                    EXPECT_LE(a.TimeMs, b.TimeMs);
                    break;
                case TDownloadsModel::ColumnHost:
                    EXPECT_LE(a.Host.compare(b.Host, Qt::CaseInsensitive), 0);
                    break;
                case TDownloadsModel::ColumnName:
                    EXPECT_LE(a.Name.compare(b.Name, Qt::CaseInsensitive), 0);
                    break;
                case TDownloadsModel::ColumnSize:
                    EXPECT_LE(a.Size, b.Size);
                    break;
                case TDownloadsModel::ColumnType:
                    EXPECT_LE(a.Type.compare(b.Type, Qt::CaseInsensitive), 0);
                    break;
                case TDownloadsModel::ColumnState:
                    EXPECT_LE(a.StateText.compare(b.StateText, Qt::CaseInsensitive), 0);
                    break;
                }
            }
        }
    View->SetSort(TDownloadsModel::ColumnSize, Qt::AscendingOrder);
    std::vector<std::string> sizesShown;
    for (const TDownloadRow* row : rowsShown())
        sizesShown.push_back(std::to_string(row->Size));
    EXPECT_NE(sizesShown, sizesAsText) << "the session's sizes order apart as numbers and as text";
}

TEST_F(TDownloadsListTest, PicturesHoldExactlyThePictureRows)
{
    const auto picture = [&](const std::string& name, const char* format) {
        QImage image(30, 20, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        ASSERT_TRUE(image.save(QString::fromStdString(Out + "/" + name), format));
    };
    picture("b.png", "PNG");
    picture("a.jpg", "JPEG");
    picture("photo", "JPEG"); // a name that says nothing
    picture("d.gif.bmp", "BMP");
    WriteWholeFile(Out + "/blob", std::string("\0\1\2 not a picture", 18));
    WriteWholeFile(Out + "/broken.png", "\x89PNG, no more");
    for (const char* name : {"page.html", "doc.pdf", "pack.zip", "style.css", "app.js", "song.mp3"})
        WriteWholeFile(Out + "/" + name, "x");
    std::deque<TDownloadEvent> events;
    for (const char* name : {"b.png", "a.jpg", "photo", "d.gif.bmp", "blob", "broken.png", "page.html", "doc.pdf",
                             "pack.zip", "style.css", "app.js", "song.mp3"})
        events.push_back(Event("pics.test", std::string("/") + name, Out + "/" + name, 1));
    TDownloadEvent cut = Event("pics.test", "/cut.png", "", 9);
    cut.File.Incomplete = "incomplete: 9 of 99 bytes received";
    events.push_back(cut);
    Model->AddDownloads(events);
    EXPECT_EQ(View->TableDownloads->model()->rowCount(), 13) << "the table shows all";

    View->SetSort(TDownloadsModel::ColumnName, Qt::AscendingOrder);
    View->SpeedButtonPictures->click();
    const QAbstractItemModel* grid = View->GridDownloads->model();
    const std::vector<std::string> pictures = {"/a.jpg", "/b.png", "/d.gif.bmp", "/photo"};
    const auto allMade = [&] {
        for (int row = 0; row < grid->rowCount(); ++row)
            if (grid->index(row, 0).data(TDownloadsModel::ThumbnailRole).toInt() != int(TThumbnailState::Made))
                return false;
        return true;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return NamesIn(grid) == pictures && allMade(); }, 10000))
        << "in the table's order; the names that said nothing read: " << testing::PrintToString(NamesIn(grid));
    for (int row = 0; row < grid->rowCount(); ++row)
        EXPECT_EQ(grid->index(row, TDownloadsModel::ColumnName)
                      .data(Qt::DecorationRole)
                      .value<QIcon>()
                      .availableSizes()
                      .value(0),
                  QSize(30, 20))
            << "its thumbnail";
    // A picture's row chosen in the grid is the same row in the table and its details.
    View->GridDownloads->setCurrentIndex(grid->index(3, TDownloadsModel::ColumnName));
    EXPECT_EQ(Model->Row(View->CurrentRow()).Name, QStringLiteral("/photo"));
    EXPECT_EQ(View->Details->Value(TDownloadDetails::Type), QStringLiteral("image/jpeg"));
    View->SpeedButtonTable->click();
    EXPECT_EQ(Model->Row(View->CurrentRow()).Name, QStringLiteral("/photo"));
}

TEST_F(TDownloadsListTest, EveryKindOfFileHasItsOwnIconWhereTheThemeHasNone)
{
    const QMimeDatabase mimes;
    const struct {
        const char* Type;
        TFileKind Kind;
    } cases[] = {
        {"text/plain", TFileKind::Text},
        {"text/html", TFileKind::Text},
        {"text/css", TFileKind::Text},
        {"application/json", TFileKind::Text},
        {"application/pdf", TFileKind::Document},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", TFileKind::Document},
        {"application/zip", TFileKind::Archive},
        {"application/x-compressed-tar", TFileKind::Archive},
        {"application/gzip", TFileKind::Archive},
        {"audio/mpeg", TFileKind::Media},
        {"video/mp4", TFileKind::Media},
        {"application/javascript", TFileKind::Script},
        {"application/x-shellscript", TFileKind::Script},
        {"image/png", TFileKind::Picture},
        {"application/octet-stream", TFileKind::Binary},
        {"application/x-sharedlib", TFileKind::Binary},
    };
    std::map<TFileKind, QImage> drawn;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Type);
        const QMimeType type = mimes.mimeTypeForName(QString::fromLatin1(c.Type));
        ASSERT_TRUE(type.isValid());
        EXPECT_EQ(KindOfType(type), c.Kind);
        const QImage kindImage = KindIcon(c.Kind).pixmap(16).toImage();
        if (!drawn.count(c.Kind))
            drawn[c.Kind] = kindImage;
        EXPECT_EQ(kindImage, drawn[c.Kind]);
        if (QIcon::fromTheme(type.iconName()).isNull() && QIcon::fromTheme(type.genericIconName()).isNull()) {
            EXPECT_EQ(Model->TypeIcon(type.name()).pixmap(16).toImage(), kindImage) << "the list shows its kind";
        }
    }
    ASSERT_EQ(drawn.size(), 7u);
    for (auto a = drawn.begin(); a != drawn.end(); ++a)
        for (auto b = std::next(a); b != drawn.end(); ++b)
            EXPECT_NE(a->second, b->second) << "kinds " << int(a->first) << " and " << int(b->first) << " look apart";
}

TEST_F(TDownloadsListTest, DraggedRowsCarryTheirSavedFilesAndNothingRefused)
{
    WriteWholeFile(Out + "/one.txt", "1");
    fs::create_directories(Out + "/sub");
    WriteWholeFile(Out + "/sub/two.png", "2");
    WriteWholeFile(Dir + "/secret.txt", "not a download");
    fs::create_symlink(Dir + "/secret.txt", Out + "/swapped.txt");
    TDownloadEvent cut = Event("drag.test", "/cut.bin", "");
    cut.File.Incomplete = "incomplete: no response";
    Model->AddDownloads({Event("drag.test", "/one.txt", Out + "/one.txt"),
                         Event("drag.test", "/two.png", Out + "/sub/two.png"),
                         Event("drag.test", "/swapped.txt", Out + "/swapped.txt"),
                         Event("drag.test", "/secret.txt", Dir + "/secret.txt"), cut});
    QTableView* table = View->TableDownloads;
    EXPECT_TRUE(table->dragEnabled());
    EXPECT_EQ(table->selectionMode(), QAbstractItemView::ExtendedSelection) << "several rows at once";
    const QAbstractItemModel* shown = table->model();
    EXPECT_TRUE(shown->mimeTypes().contains(QStringLiteral("text/uri-list")));
    const auto rowOf = [&](const char* name) {
        for (int row = 0; row < shown->rowCount(); ++row)
            if (shown->index(row, TDownloadsModel::ColumnName).data().toString() == QLatin1String(name))
                return row;
        return -1;
    };
    const auto urlsOf = [&](std::vector<const char*> names) {
        QModelIndexList indexes;
        for (const char* name : names)
            for (int column = 0; column < TDownloadsModel::ColumnCount; ++column) // as a row selection gives them
                indexes.append(shown->index(rowOf(name), column));
        std::unique_ptr<QMimeData> data(shown->mimeData(indexes));
        std::vector<std::string> urls;
        if (data)
            for (const QUrl& url : data->urls())
                urls.push_back(url.toString().toStdString());
        return urls;
    };
    const std::string one = QUrl::fromLocalFile(QString::fromStdString(Out + "/one.txt")).toString().toStdString();
    const std::string two = QUrl::fromLocalFile(QString::fromStdString(Out + "/sub/two.png")).toString().toStdString();
    EXPECT_EQ(urlsOf({"/one.txt"}), std::vector<std::string>({one}));
    EXPECT_EQ(urlsOf({"/one.txt", "/two.png"}), std::vector<std::string>({one, two}));
    EXPECT_TRUE(urlsOf({"/swapped.txt"}).empty()) << "a link in the file's place";
    EXPECT_TRUE(urlsOf({"/secret.txt"}).empty()) << "outside the output folder";
    EXPECT_EQ(urlsOf({"/swapped.txt", "/two.png", "/secret.txt"}), std::vector<std::string>({two}));
    EXPECT_FALSE(shown->flags(shown->index(rowOf("/cut.bin"), 0)) & Qt::ItemIsDragEnabled) << "nothing on disk";
    EXPECT_TRUE(shown->flags(shown->index(rowOf("/one.txt"), 0)) & Qt::ItemIsDragEnabled);
    EXPECT_TRUE(View->GridDownloads->dragEnabled());

    // Open folder: the output folder as the window reads it now, when there is one.
    View->SpeedButtonOpenFolder->click();
    ASSERT_EQ(Opened.size(), 1u);
    EXPECT_EQ(Opened[0], QUrl::fromLocalFile(QString::fromStdString(Out)));
    Form->EditFolder->setText(QString::fromStdString(Dir + "/not-yet"));
    View->SpeedButtonOpenFolder->click();
    EXPECT_EQ(Opened.size(), 1u);
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_TRUE(Messages[0].contains(QStringLiteral("there is none yet"))) << Messages[0].toStdString();
}

} // namespace

namespace {

TEST_F(TDownloadsListTest, RowsLeavingTheFullListKeepTheChosenRowAndThePlaceShown)
{
    // Full, sorted by size: the oldest rows lie all over the view.
    std::deque<TDownloadEvent> events;
    for (int i = 0; i < MaxDownloadRows; ++i)
        events.push_back(Event("full.test", "/f" + std::to_string(i), "", static_cast<uint64_t>((i * 7919) % 100003)));
    Model->AddDownloads(events);
    View->SetSort(TDownloadsModel::ColumnSize, Qt::AscendingOrder);
    QTableView* table = View->TableDownloads;
    const QAbstractItemModel* shown = table->model();
    const auto nameAt = [&](int row) { return shown->index(row, TDownloadsModel::ColumnName).data().toString(); };
    // A row that stays (among the newest) chosen, on top.
    int chosen = -1;
    for (int row = 5000; chosen < 0; ++row)
        if (nameAt(row).mid(2).toInt() >= MaxDownloadRows - 1000)
            chosen = row;
    table->setCurrentIndex(shown->index(chosen, TDownloadsModel::ColumnName));
    table->scrollTo(shown->index(chosen, 0), QAbstractItemView::PositionAtTop);
    const QString chosenName = nameAt(chosen);
    const auto topShown = [&] { return nameAt(table->indexAt(QPoint(0, 0)).row()); };
    ASSERT_EQ(topShown(), chosenName);

    struct {
        int Rows;
        const char* How;
    } bursts[] = {{10, "told row by row"}, {500, "laid out anew"}};
    int next = MaxDownloadRows;
    for (const auto& burst : bursts) {
        SCOPED_TRACE(burst.How);
        std::deque<TDownloadEvent> more;
        for (int i = 0; i < burst.Rows; ++i, ++next)
            more.push_back(
                Event("more.test", "/m" + std::to_string(next), "", static_cast<uint64_t>((next * 7919) % 100003)));
        Model->AddDownloads(more);
        ASSERT_EQ(shown->rowCount(), MaxDownloadRows);
        EXPECT_EQ(Model->Row(View->CurrentRow()).Name, chosenName);
        EXPECT_EQ(View->Details->Value(TDownloadDetails::Url), QStringLiteral("http://full.test") + chosenName);
        EXPECT_EQ(topShown(), chosenName);
        for (int row = 1; row < shown->rowCount(); row += 97)
            ASSERT_LE(Model->Row(View->SourceRow(shown->index(row - 1, 0))).Size,
                      Model->Row(View->SourceRow(shown->index(row, 0))).Size);
    }
    const QComboBox* hosts = View->ComboBoxHosts;
    EXPECT_EQ(hosts->itemData(0, THostsModel::FilesRole).toInt(), MaxDownloadRows);
    EXPECT_EQ(hosts->itemText(2),
              QStringLiteral("more.test (510 files, %1)").arg(QLocale::system().formattedDataSize([&] {
                  qint64 bytes = 0;
                  for (int i = MaxDownloadRows; i < next; ++i)
                      bytes += (i * 7919LL) % 100003;
                  return bytes;
              }())));
}

} // namespace
