// The window's downloads list: rows from the engine's saved-file events, thumbnails, the
// filter, opening files, the row cap and the capture options, on the offscreen platform;
// and a live capture under Xvfb whose pictures show in the grid.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <malloc.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCryptographicHash>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include "FrameBuilder.h"
#include "Process.h"
#include "app/DownloadsModel.h"
#include "app/DownloadsView.h"
#include "app/MainForm.h"
#include "app/Thumbnailer.h"
#include "capture/CaptureRun.h"
#include "capture/PcapNet.h"
#include "platform/IniFile.h"
#include "capture/Engine.h"

namespace fs = std::filesystem;

namespace {

template <typename Pred>
bool WaitUntil(Pred pred, int ms = 20000)
{
    return QTest::qWaitFor(pred, ms);
}

std::string FileText(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Sha256Of(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

// A picture of one colour, so that a screenshot can tell where it is shown.
void WritePicture(const std::string& fileName, int width, int height, const QColor& colour, const char* format)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    ASSERT_TRUE(image.save(QString::fromStdString(fileName), format)) << fileName;
}

int64_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// What the program holds of the heap, in all arenas: unlike the resident size, not moved by
// the allocator giving the top of its heap back to the system or keeping it.
int64_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

class TDownloadsTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!PcapLib)
            BindPcap();
        Dir = MakeTempDir("downloads");
        Out = Dir + "/out";
        fs::create_directories(Out);
        Form = std::make_unique<TForm1>();
        Form->SettingsFileName = Dir + "/Kestrup.ini";
        Form->ShowMessage = [this](const QString& text, const QString&) { Messages.push_back(text); };
        Form->DownloadsView->OpenUrl = [this](const QUrl& url) {
            Opened.push_back(url);
            return true;
        };
        // Shown and activated first: the first activation reads the settings file.
        Form->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
        Form->EditFolder->setText(QString::fromStdString(Out));
        Form->CheckBoxFolders->setChecked(true);
        Model = Form->DownloadsView->Model;
    }

    void TearDown() override
    {
        Form.reset();
        fs::remove_all(Dir);
    }

    // The rows of a capture file replayed through a table of the window, as Start makes it.
    void Replay(const std::string& file, size_t rowsWanted)
    {
        TCaptureSource source;
        source.Files = {file};
        TCaptureRun run(std::move(source), Form->NewEngine());
        const TOpenResult opened = run.Open();
        ASSERT_TRUE(opened.Ok()) << opened.Reason;
        run.Start();
        run.WaitFor();
        ASSERT_TRUE(WaitUntil([&] { return Model->rowCount() >= static_cast<int>(rowsWanted); }, 10000))
            << Model->rowCount() << " rows";
        QTest::qWait(50); // nothing more comes
        ASSERT_EQ(Model->rowCount(), static_cast<int>(rowsWanted));
    }

    // A saved-file event from another thread, as the capture thread sends it.
    void SendSaved(const TSavedFile& file)
    {
        std::thread capture([&] { Form->ConListFileSaved(file); });
        capture.join();
    }

    TSavedFile Saved(const std::string& host, const std::string& path, const std::string& finalPath)
    {
        TSavedFile file;
        file.Host = host;
        file.Path = path;
        file.Status = 200;
        file.FinalPath = finalPath;
        if (fs::exists(finalPath))
            file.Len = fs::file_size(finalPath);
        return file;
    }

    int RowNamed(const QString& name) const
    {
        for (int row = 0; row < Model->rowCount(); ++row)
            if (Model->Row(row).Name == name)
                return row;
        return -1;
    }

    TThumbnailState ThumbnailOf(int row) const
    {
        return static_cast<TThumbnailState>(Model->data(Model->index(row, 0), TDownloadsModel::ThumbnailRole).toInt());
    }

    std::string Dir, Out;
    std::unique_ptr<TForm1> Form;
    TDownloadsModel* Model = nullptr;
    std::vector<QString> Messages;
    std::vector<QUrl> Opened;
};

TEST_F(TDownloadsTest, ReplayOfTheRecordedSessionFillsTheListNewestFirst)
{
    const std::string data = std::string(KESTRUP_TEST_DATA) + "/http-session";
    std::vector<std::pair<std::string, std::string>> expected; // saved relative path, served file
    {
        std::istringstream in(FileText(data + "/expected.txt"));
        std::string rel, served;
        while (in >> rel >> served)
            expected.emplace_back(rel, served);
    }
    ASSERT_EQ(expected.size(), 6u);
    Replay(std::string(KESTRUP_TEST_DATA) + "/http-session.pcap", expected.size());

    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& [rel, served] = expected[expected.size() - 1 - i]; // the last saved is on top
        SCOPED_TRACE(rel);
        const TDownloadRow& row = Model->Row(static_cast<int>(i));
        const std::string body = FileText(data + "/" + served);
        EXPECT_TRUE(row.Host.startsWith(QStringLiteral("127.0.0.1:"))) << row.Host.toStdString();
        if (served == "page.gz") {
            // Sent with gzip: one row, the decoded file under the URL's own name, that names
            // the file as it came.
            EXPECT_EQ(row.State, TDownloadState::Decoded) << row.StateText.toStdString();
            EXPECT_EQ(row.AsItCame, Out + "/" + rel);
            EXPECT_EQ(FileText(row.AsItCame), body);
            EXPECT_EQ(row.StateText.toStdString(), "decoded from gzip; as it came: " + rel.substr(rel.rfind('/') + 1));
            const std::string decoded = FileText(row.FinalPath);
            EXPECT_NE(decoded, body);
            EXPECT_EQ(row.Size, decoded.size());
            EXPECT_EQ(row.Sha256.toStdString(), Sha256Of(decoded));
            const std::string own = row.FinalPath.substr(Out.size() + std::string("/127.0.0.1").size());
            EXPECT_TRUE(row.Name.startsWith(QString::fromStdString(own))) << row.Name.toStdString() << " " << own;
            continue;
        }
        EXPECT_EQ(row.FinalPath, Out + "/" + rel);
        EXPECT_TRUE(row.AsItCame.empty());
        EXPECT_TRUE(row.Name.startsWith(QString::fromStdString(rel.substr(rel.find('/'))))) << row.Name.toStdString();
        EXPECT_EQ(row.Size, body.size());
        EXPECT_EQ(row.State, TDownloadState::Saved) << row.StateText.toStdString();
        EXPECT_EQ(row.StateText, QStringLiteral("saved"));
        EXPECT_EQ(row.Sha256.toStdString(), Sha256Of(body));
        EXPECT_EQ(Model->data(Model->index(static_cast<int>(i), TDownloadsModel::ColumnSize)).toString(),
                  QString::number(body.size()));
    }
    EXPECT_EQ(Model->Row(RowNamed(QStringLiteral("/one.txt"))).Type, QStringLiteral("text/plain"));
    EXPECT_EQ(Model->Row(0).Name.left(15), QStringLiteral("/cut/resume.bin"));
    EXPECT_EQ(Model->UrlOf(0), QStringLiteral("http://") + Model->Row(0).Host + Model->Row(0).Name);
}

TEST_F(TDownloadsTest, DecodedCopiesAndEveryMethodAreTakenAtEachStart)
{
    // A form post answered 200, and a gzip page.
    std::vector<TPcapRecord> records;
    int micros = 0;
    auto add = [&](const TFrameSpec& spec) { records.push_back({1700000000, micros++, BuildFrame(spec)}); };
    TTcpTalk post;
    post.Client.SrcPort = 40001;
    add(post.Syn());
    add(post.FromClient("POST /form HTTP/1.1\r\nHost: example.test\r\nContent-Length: 3\r\n\r\na=1"));
    add(post.FromServer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nposted", 5000, 0x19));
    const std::string page = FileText(std::string(KESTRUP_TEST_DATA) + "/http-session/page.gz");
    TTcpTalk get;
    get.Client.SrcPort = 40002;
    add(get.Syn());
    add(get.FromClient("GET /page HTTP/1.1\r\nHost: example.test\r\n\r\n"));
    add(get.FromServer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(page.size()) +
                           "\r\n\r\n" + page,
                       5000, 0x19));
    const std::string capture = Dir + "/mixed.pcap";
    WritePcapFile(capture, records);

    const std::string html = "<html>" + [] {
        std::string s;
        for (int i = 0; i < 5000; ++i)
            s += "kestrup ";
        return s;
    }() + "</html>";

    // As the window starts: GET only; the page decoded, one row that names it as it came.
    EXPECT_TRUE(Form->CheckBoxDecode->isChecked());
    EXPECT_FALSE(Form->CheckBoxReplace->isChecked());
    Replay(capture, 1);
    const TDownloadRow decoded = Model->Row(0);
    EXPECT_EQ(decoded.Name, QStringLiteral("/page"));
    EXPECT_EQ(decoded.State, TDownloadState::Decoded);
    EXPECT_EQ(decoded.Size, html.size());
    EXPECT_EQ(decoded.Sha256.toStdString(), Sha256Of(html));
    EXPECT_EQ(FileText(decoded.FinalPath), html);
    EXPECT_EQ(decoded.FinalPath.rfind(Out + "/example.test/page", 0), 0u) << "under the URL's own name";
    EXPECT_EQ(FileText(decoded.AsItCame), page);
    const std::string cameAs = decoded.AsItCame.substr(decoded.AsItCame.rfind('/') + 1);
    EXPECT_EQ(decoded.StateText.toStdString(), "decoded from gzip; as it came: " + cameAs);
    Form->DownloadsView->OpenRow(0);
    ASSERT_EQ(Opened.size(), 1u);
    EXPECT_EQ(Opened[0], QUrl::fromLocalFile(QString::fromStdString(decoded.FinalPath))) << "the decoded file opens";

    // Every method, no decoding: the page as it came, under a name of its own, since the
    // file of the first run is kept.
    Form->CheckBoxAllMethods->setChecked(true);
    Form->CheckBoxDecode->setChecked(false);
    Replay(capture, 1 + 2);
    const TDownloadRow raw = Model->Row(0);
    EXPECT_EQ(raw.State, TDownloadState::Saved);
    EXPECT_EQ(raw.StateText, QStringLiteral("saved"));
    EXPECT_TRUE(raw.AsItCame.empty());
    EXPECT_EQ(raw.Size, page.size());
    EXPECT_EQ(FileText(raw.FinalPath), page);
    EXPECT_NE(raw.FinalPath, decoded.AsItCame);
    EXPECT_EQ(FileText(decoded.AsItCame), page) << "the first version is still there";
    EXPECT_EQ(Model->Row(1).Name, QStringLiteral("/form"));
    EXPECT_EQ(Model->Row(1).StateText, QStringLiteral("saved (POST)"));
    EXPECT_EQ(FileText(Model->Row(1).FinalPath), "posted");
    const std::string form = Model->Row(1).FinalPath;

    // Replacing, the post takes its name again; not replacing, it gets one of its own.
    Form->CheckBoxReplace->setChecked(true);
    Replay(capture, 1 + 2 + 2);
    EXPECT_EQ(Model->Row(1).FinalPath, form);
    Form->CheckBoxReplace->setChecked(false);
    Replay(capture, 1 + 2 + 2 + 2);
    EXPECT_NE(Model->Row(1).FinalPath, form);
    EXPECT_EQ(FileText(Model->Row(1).FinalPath), "posted");
    EXPECT_EQ(FileText(form), "posted");
}

TEST_F(TDownloadsTest, IncompleteDownloadStandsOut)
{
    // 400 of 1000 announced bytes, then the server closes.
    TTcpTalk talk;
    std::vector<TPcapRecord> records;
    int micros = 0;
    auto add = [&](const TFrameSpec& spec) { records.push_back({1700000000, micros++, BuildFrame(spec)}); };
    add(talk.Syn());
    add(talk.FromClient("GET /pics/cut.png HTTP/1.1\r\nHost: example.test\r\n\r\n"));
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    add(talk.FromServer(header + std::string(400, 'x'), 5000, 0x19));
    WritePcapFile(Dir + "/cut.pcap", records);
    Replay(Dir + "/cut.pcap", 1);

    const TDownloadRow& row = Model->Row(0);
    EXPECT_EQ(row.State, TDownloadState::Incomplete);
    EXPECT_EQ(row.StateText, QStringLiteral("incomplete: 400 of 1000 bytes received"));
    EXPECT_EQ(row.Size, 400u);
    EXPECT_TRUE(row.FinalPath.empty()) << "nothing of it is in the folder";
    EXPECT_EQ(row.Thumbnail, TThumbnailState::None) << "no picture to make from what is not there";
    const QModelIndex state = Model->index(0, TDownloadsModel::ColumnState);
    EXPECT_EQ(Model->data(state).toString(), row.StateText);
    EXPECT_TRUE(Model->data(state, Qt::BackgroundRole).isValid()) << "incomplete rows are marked";

    // A whole file's row is not marked; the incomplete one cannot be opened.
    WriteWholeFile(Out + "/whole.txt", "whole");
    SendSaved(Saved("example.test", "/whole.txt", Out + "/whole.txt"));
    ASSERT_TRUE(WaitUntil([&] { return Model->rowCount() == 2; }));
    EXPECT_FALSE(Model->data(Model->index(0, TDownloadsModel::ColumnState), Qt::BackgroundRole).isValid());
    Form->DownloadsView->OpenRow(1);
    EXPECT_TRUE(Opened.empty());
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_TRUE(Messages[0].contains(QStringLiteral("nothing of it was saved"))) << Messages[0].toStdString();
}

TEST_F(TDownloadsTest, PicturesGetThumbnailsOtherFilesTheirTypeIcon)
{
    WritePicture(Out + "/wide.png", 400, 200, Qt::red, "PNG");
    WritePicture(Out + "/photo", 50, 80, Qt::green, "JPEG"); // a name that says nothing
    WriteWholeFile(Out + "/broken.png", std::string("\x89PNG\r\n\x1a\n", 8) + "not a picture at all");
    WriteWholeFile(Out + "/notes.txt", "text");
    fs::create_symlink(Out + "/wide.png", Out + "/linked.png");
    WritePicture(Dir + "/outside.png", 20, 20, Qt::blue, "PNG");
    struct Case {
        const char* Name;
        std::string FinalPath;
        TThumbnailState Wanted;
        QSize Size;
        const char* Type;
    } cases[] = {
        {"/wide.png", Out + "/wide.png", TThumbnailState::Made, {96, 48}, "image/png"},
        {"/photo", Out + "/photo", TThumbnailState::Made, {50, 80}, "image/jpeg"},
        {"/broken.png", Out + "/broken.png", TThumbnailState::NotAPicture, {}, "image/png"},
        {"/notes.txt", Out + "/notes.txt", TThumbnailState::None, {}, "text/plain"},
        // Only a file below the output folder, never through a link.
        {"/linked.png", Out + "/linked.png", TThumbnailState::NotAPicture, {}, "image/png"},
        {"/outside.png", Dir + "/outside.png", TThumbnailState::NotAPicture, {}, "image/png"},
    };
    for (const Case& c : cases)
        SendSaved(Saved("pics.test", c.Name, c.FinalPath));
    ASSERT_TRUE(WaitUntil([&] { return Model->rowCount() == static_cast<int>(std::size(cases)); }));

    // The grid asks for the thumbnails of what it shows.
    Form->SetDownloadsShown(true);
    Form->DownloadsView->SetGridMode(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const int row = RowNamed(QString::fromLatin1(c.Name));
        ASSERT_GE(row, 0);
        EXPECT_TRUE(WaitUntil([&] { return ThumbnailOf(row) == c.Wanted; }, 10000)) << int(ThumbnailOf(row));
        const QIcon icon = Model->data(Model->index(row, TDownloadsModel::ColumnName), Qt::DecorationRole).value<QIcon>();
        ASSERT_FALSE(icon.isNull());
        EXPECT_EQ(Model->Row(row).Type, QString::fromLatin1(c.Type));
        if (c.Wanted == TThumbnailState::Made)
            EXPECT_EQ(icon.availableSizes().value(0), c.Size);
        else
            EXPECT_EQ(icon.cacheKey(), Model->TypeIcon(Model->Row(row).Type).cacheKey()) << "the type's icon";
    }
    EXPECT_EQ(Model->ThumbnailsHeld(), 2);
}

TEST_F(TDownloadsTest, ThumbnailsHeldStayBounded)
{
    WritePicture(Dir + "/one.png", 24, 24, Qt::yellow, "PNG");
    const int pictures = MaxThumbnails + 100;
    for (int i = 0; i < pictures; ++i)
        fs::copy_file(Dir + "/one.png", Out + "/p" + std::to_string(i) + ".png");
    std::deque<TDownloadEvent> events;
    for (int i = 0; i < pictures; ++i) {
        TDownloadEvent e;
        e.File = Saved("pics.test", "/p" + std::to_string(i) + ".png", Out + "/p" + std::to_string(i) + ".png");
        e.Folder = Out;
        events.push_back(e);
    }
    Model->AddDownloads(events);

    // Asked for all at once, as a fast scroll would: the queue keeps the last asked, and
    // every request is answered.
    auto ask = [&](int from, int to) {
        for (int row = from; row < to; ++row)
            Model->data(Model->index(row, TDownloadsModel::ColumnName), Qt::DecorationRole);
    };
    ask(0, pictures);
    ASSERT_TRUE(WaitUntil([&] { return Model->ThumbnailsAsked() == 0; }));
    int made = 0, dropped = 0;
    for (int row = 0; row < pictures; ++row) {
        made += ThumbnailOf(row) == TThumbnailState::Made;
        dropped += ThumbnailOf(row) == TThumbnailState::Wanted;
    }
    std::printf("asked at once: %d made, %d dropped\n", made, dropped);
    EXPECT_EQ(made + dropped, pictures) << "every request is answered, made or dropped to be asked again";
    EXPECT_EQ(Model->ThumbnailsHeld(), made);
    EXPECT_GE(made, static_cast<int>(TThumbnailer::MaxQueued));
    EXPECT_EQ(ThumbnailOf(pictures - 1), TThumbnailState::Made) << "the last asked are made";

    // Page by page through the whole list: never more than the cap in memory.
    for (int from = 0; from < pictures; from += 50) {
        ask(from, std::min(from + 50, pictures));
        ASSERT_TRUE(WaitUntil([&] { return Model->ThumbnailsAsked() == 0; }));
        EXPECT_LE(Model->ThumbnailsHeld(), MaxThumbnails);
    }
    EXPECT_EQ(Model->ThumbnailsHeld(), MaxThumbnails);
    ask(pictures - 50, pictures);
    EXPECT_EQ(Model->ThumbnailsAsked(), 0) << "the latest pages are held";
    ask(0, 1);
    EXPECT_EQ(Model->ThumbnailsAsked(), 1) << "the first page left memory and is made again";
}

TEST_F(TDownloadsTest, FilterBoxNarrowsByHostNameOrType)
{
    const struct {
        const char* Host;
        const char* Path;
    } rows[] = {
        {"cdn.example.org", "/img/logo.png"}, {"cdn.example.org", "/app.js"},  {"news.test", "/index.html"},
        {"news.test", "/photo.jpeg"},         {"api.test", "/v1/items?id=3"}, {"PNGHOST.test", "/data.bin"},
    };
    std::deque<TDownloadEvent> events;
    for (const auto& r : rows) {
        TDownloadEvent e;
        e.File = Saved(r.Host, r.Path, Out + "/" + r.Host + r.Path);
        e.Folder = Out;
        events.push_back(e);
    }
    Model->AddDownloads(events);
    Form->SetDownloadsShown(true);
    QLineEdit* box = Form->DownloadsView->EditDownloadsFilter;
    const auto* shown = Form->DownloadsView->TableDownloads->model();
    const struct {
        const char* Typed;
        int Rows;
    } cases[] = {
        {"", 6},
        {"example.org", 2},      // host
        {"/v1/", 1},             // name
        {"image/", 2},           // type
        {"png", 2},              // any case, in the host or the type
        {"javascript", 1},       // type only
        {"  news.test ", 2},     // blanks around it do not count
        {"nothing-like-it", 0},
    };
    for (const auto& c : cases) {
        box->clear();
        QTest::keyClicks(box, QString::fromLatin1(c.Typed));
        EXPECT_EQ(shown->rowCount(), c.Rows) << '"' << c.Typed << '"';
    }
    box->clear();
    EXPECT_EQ(shown->rowCount(), 6);

    // Rows that come while a filter is set are filtered too.
    QTest::keyClicks(box, QStringLiteral("news"));
    SendSaved(Saved("news.test", "/late.html", Out + "/late.html"));
    SendSaved(Saved("other.test", "/late.html", Out + "/late2.html"));
    ASSERT_TRUE(WaitUntil([&] { return Model->rowCount() == 8; }));
    EXPECT_EQ(shown->rowCount(), 3);
}

// Five downloads whose every column orders them differently: hosts and names in mixed
// case, sizes that sort otherwise as text, a time that came late and two that tie.
std::deque<TDownloadEvent> SortingEvents(const std::string& out)
{
    const struct {
        const char* Host;
        const char* Path;
        uint64_t Len;
        int64_t TimeMs;
        const char* Incomplete;
        const char* Error;
        uint64_t Offset;
        const char* Method;
    } rows[] = {
        {"b.test", "/Zeta.html", 10, 5000, "", "", 0, "GET"},
        {"a.test", "/alpha.png", 9, 3000, "incomplete: 9 of 20 bytes received", "", 0, "GET"},
        {"C.test", "/beta.txt", 100, 7000, "", "disk full", 0, "GET"},
        {"a.test", "/gamma.zip", 2, 7000, "", "", 4, "GET"},
        {"d.test", "/Delta.css", 1000, 8000, "", "", 0, "POST"},
    };
    std::deque<TDownloadEvent> events;
    for (const auto& r : rows) {
        TDownloadEvent e;
        e.File.Host = r.Host;
        e.File.Path = r.Path;
        e.File.Status = r.Offset > 0 ? 206 : 200;
        e.File.Offset = r.Offset;
        e.File.Len = r.Len;
        e.File.Method = r.Method;
        e.File.Incomplete = r.Incomplete;
        e.File.Error = r.Error;
        if (e.File.Incomplete.empty())
            e.File.FinalPath = out + "/" + r.Host + r.Path;
        e.Folder = out;
        e.TimeMs = r.TimeMs;
        events.push_back(e);
    }
    return events;
}

void ClickHeader(QTableView* table, int column)
{
    QHeaderView* header = table->horizontalHeader();
    const QPoint middle(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                        header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, middle);
}

// The names down the table, as it shows them.
std::vector<std::string> NamesShown(const QTableView* table)
{
    std::vector<std::string> names;
    const QAbstractItemModel* shown = table->model();
    for (int row = 0; row < shown->rowCount(); ++row)
        names.push_back(shown->index(row, TDownloadsModel::ColumnName).data().toString().toStdString());
    return names;
}

std::vector<std::string> Reversed(std::vector<std::string> names)
{
    std::reverse(names.begin(), names.end());
    return names;
}

TEST_F(TDownloadsTest, HeaderClicksSortByEachColumnAndTurnTheOrder)
{
    Model->AddDownloads(SortingEvents(Out));
    Form->SetDownloadsShown(true);
    TDownloadsView* view = Form->DownloadsView;
    QTableView* table = view->TableDownloads;
    ASSERT_EQ(Model->Row(4).Type, QStringLiteral("text/html")) << "the types the cases below order";
    ASSERT_EQ(Model->Row(0).StateText, QStringLiteral("saved (POST)"));
    EXPECT_EQ(NamesShown(table),
              std::vector<std::string>({"/Delta.css", "/gamma.zip", "/beta.txt", "/Zeta.html", "/alpha.png"}))
        << "newest first until a header is clicked";

    const struct {
        TDownloadsModel::TColumn Column;
        Qt::SortOrder FirstClick;
        std::vector<std::string> Order; // after the first click
    } cases[] = {
        {TDownloadsModel::ColumnHost, Qt::AscendingOrder,
         {"/alpha.png", "/gamma.zip", "/Zeta.html", "/beta.txt", "/Delta.css"}}, // equal hosts as they came
        {TDownloadsModel::ColumnName, Qt::AscendingOrder,
         {"/alpha.png", "/beta.txt", "/Delta.css", "/gamma.zip", "/Zeta.html"}}, // any case
        {TDownloadsModel::ColumnSize, Qt::AscendingOrder,
         {"/gamma.zip", "/alpha.png", "/Zeta.html", "/beta.txt", "/Delta.css"}}, // 2, 9, 10, 100, 1000
        {TDownloadsModel::ColumnType, Qt::AscendingOrder,
         {"/gamma.zip", "/alpha.png", "/Delta.css", "/Zeta.html", "/beta.txt"}},
        {TDownloadsModel::ColumnState, Qt::AscendingOrder,
         {"/alpha.png", "/beta.txt", "/gamma.zip", "/Zeta.html", "/Delta.css"}},
        {TDownloadsModel::ColumnTime, Qt::DescendingOrder, // by time, not by arrival
         {"/Delta.css", "/gamma.zip", "/beta.txt", "/Zeta.html", "/alpha.png"}},
    };
    for (const auto& c : cases) {
        ClickHeader(table, c.Column);
        EXPECT_EQ(view->SortColumn(), c.Column);
        EXPECT_EQ(view->SortOrder(), c.FirstClick) << "column " << c.Column;
        EXPECT_EQ(NamesShown(table), c.Order) << "column " << c.Column;
        ClickHeader(table, c.Column);
        EXPECT_NE(view->SortOrder(), c.FirstClick) << "column " << c.Column;
        EXPECT_EQ(NamesShown(table), Reversed(c.Order)) << "column " << c.Column << ", again";
    }
}

TEST_F(TDownloadsTest, RowsComingWhileSortedTakeTheirPlaceAndTheViewStays)
{
    std::deque<TDownloadEvent> events;
    for (int i = 0; i < 300; ++i) {
        TDownloadEvent e;
        e.File = Saved("many.test", QString::asprintf("/file-%03d", i).toStdString(), "");
        e.File.Len = 1;
        e.Folder = Out;
        events.push_back(e);
    }
    Model->AddDownloads(events);
    Form->SetDownloadsShown(true);
    QTableView* table = Form->DownloadsView->TableDownloads;
    ClickHeader(table, TDownloadsModel::ColumnName);
    ASSERT_EQ(NamesShown(table).front(), "/file-000");

    const QModelIndex chosen = table->model()->index(150, TDownloadsModel::ColumnName);
    ASSERT_EQ(chosen.data().toString(), QStringLiteral("/file-150"));
    table->setCurrentIndex(chosen);
    table->scrollTo(chosen, QAbstractItemView::PositionAtTop);
    const int scrolled = table->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0);

    SendSaved(Saved("many.test", "/file-100b", ""));
    SendSaved(Saved("many.test", "/file-200b", ""));
    ASSERT_TRUE(WaitUntil([&] { return table->model()->rowCount() == 302; }));
    const std::vector<std::string> names = NamesShown(table);
    EXPECT_EQ(std::find(names.begin(), names.end(), "/file-100b") - names.begin(), 101);
    EXPECT_EQ(std::find(names.begin(), names.end(), "/file-200b") - names.begin(), 202);
    const QModelIndexList selected = table->selectionModel()->selectedRows(TDownloadsModel::ColumnName);
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.front().data().toString(), QStringLiteral("/file-150"));
    EXPECT_EQ(Model->Row(Form->DownloadsView->CurrentRow()).Name, QStringLiteral("/file-150"));
    const auto topShown = [&] {
        return table->model()->index(table->indexAt(QPoint(0, 0)).row(), TDownloadsModel::ColumnName).data().toString();
    };
    EXPECT_EQ(topShown(), QStringLiteral("/file-150")) << "the row above came in without moving the view";
    EXPECT_EQ(table->verticalScrollBar()->value(), scrolled + 1);
    EXPECT_EQ(Form->DownloadsView->SortColumn(), TDownloadsModel::ColumnName);

    // Newest first and scrolled down: new rows on top leave the view where it is; at the
    // top they show.
    ClickHeader(table, TDownloadsModel::ColumnTime);
    ASSERT_EQ(Form->DownloadsView->SortOrder(), Qt::DescendingOrder);
    table->scrollTo(table->model()->index(100, 0), QAbstractItemView::PositionAtTop);
    const QString before = topShown();
    SendSaved(Saved("many.test", "/newer", ""));
    ASSERT_TRUE(WaitUntil([&] { return table->model()->rowCount() == 303; }));
    EXPECT_EQ(topShown(), before);
    table->scrollToTop();
    SendSaved(Saved("many.test", "/newest", ""));
    ASSERT_TRUE(WaitUntil([&] { return table->model()->rowCount() == 304; }));
    EXPECT_EQ(topShown(), QStringLiteral("/newest"));
}

TEST_F(TDownloadsTest, SortOrderRoundTripsThroughTheSettingsFile)
{
    const std::string ini = Form->SettingsFileName;
    QTableView* table = Form->DownloadsView->TableDownloads;
    // Newest first is the default: keeping the window's other choices writes no sort keys.
    Form->SpeedButtonDownloads->click();
    EXPECT_EQ(GetProfileString(ini, "Window", "Downloads", ""), "1");
    EXPECT_EQ(GetProfileString(ini, "Window", "SortColumn", "absent"), "absent");
    EXPECT_EQ(GetProfileString(ini, "Window", "SortDescending", "absent"), "absent");

    ClickHeader(table, TDownloadsModel::ColumnSize);
    ClickHeader(table, TDownloadsModel::ColumnSize);
    EXPECT_EQ(GetProfileString(ini, "Window", "SortColumn", ""), "size") << "kept at once, without a Start";
    EXPECT_EQ(GetProfileString(ini, "Window", "SortDescending", ""), "1");
    ClickHeader(table, TDownloadsModel::ColumnHost);
    EXPECT_EQ(GetProfileString(ini, "Window", "SortColumn", ""), "host");
    EXPECT_EQ(GetProfileString(ini, "Window", "SortDescending", ""), "0");

    const auto readBack = [&] {
        auto again = std::make_unique<TForm1>();
        again->SettingsFileName = ini;
        again->FormActivate();
        again->DownloadsView->Model->AddDownloads(SortingEvents(Out));
        return again;
    };
    {
        auto again = readBack();
        EXPECT_EQ(again->DownloadsView->SortColumn(), TDownloadsModel::ColumnHost);
        EXPECT_EQ(again->DownloadsView->SortOrder(), Qt::AscendingOrder);
        EXPECT_EQ(NamesShown(again->DownloadsView->TableDownloads).front(), "/alpha.png")
            << "the rows are sorted, not only the header marked";
    }

    // Back at newest first the keys stay, saying so; a column the file does not know is time.
    ClickHeader(table, TDownloadsModel::ColumnTime);
    EXPECT_EQ(GetProfileString(ini, "Window", "SortColumn", ""), "time");
    EXPECT_EQ(GetProfileString(ini, "Window", "SortDescending", ""), "1");
    WriteProfileString(ini, "Window", "SortColumn", "colour");
    WriteProfileString(ini, "Window", "SortDescending", "0");
    auto again = readBack();
    EXPECT_EQ(again->DownloadsView->SortColumn(), TDownloadsModel::ColumnTime);
    EXPECT_EQ(again->DownloadsView->SortOrder(), Qt::AscendingOrder);
    EXPECT_EQ(NamesShown(again->DownloadsView->TableDownloads).front(), "/alpha.png");
}

// One cell drawn by a delegate, as a view draws it with its own elide mode.
QImage CellDrawn(const QAbstractItemDelegate& delegate, const QModelIndex& index, const QWidget* view,
                 Qt::TextElideMode viewMode)
{
    QStyleOptionViewItem option;
    option.initFrom(view);
    option.rect = QRect(0, 0, 90, 20);
    option.textElideMode = viewMode;
    QImage image(option.rect.size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    delegate.paint(&painter, option, index);
    return image;
}

TEST_F(TDownloadsTest, StateColumnLosesItsEndAndShowsItAllInItsToolTip)
{
    const QString state = QStringLiteral("incomplete: 9 of 2000000 bytes received, the server closed the connection");
    std::deque<TDownloadEvent> events(1);
    events[0].File = Saved("cut.test", "/big.iso", "");
    events[0].File.Incomplete = state.toStdString();
    Model->AddDownloads(events);
    Form->SetDownloadsShown(true);
    QTableView* table = Form->DownloadsView->TableDownloads;
    const QModelIndex cell = table->model()->index(0, TDownloadsModel::ColumnState);
    ASSERT_EQ(cell.data().toString(), state);
    EXPECT_EQ(cell.data(Qt::ToolTipRole).toString(), state);
    EXPECT_EQ(table->textElideMode(), Qt::ElideMiddle) << "names keep both their ends";

    const QStyledItemDelegate plain;
    const QImage right = CellDrawn(plain, cell, table, Qt::ElideRight);
    ASSERT_NE(right, CellDrawn(plain, cell, table, Qt::ElideMiddle)) << "the two modes draw apart";
    const QAbstractItemDelegate* delegate = table->itemDelegateForIndex(cell);
    ASSERT_NE(delegate, nullptr);
    EXPECT_EQ(CellDrawn(*delegate, cell, table, table->textElideMode()), right);
}

TEST_F(TDownloadsTest, OpenAndTheContextMenu)
{
    WriteWholeFile(Out + "/page.html", "<p>hi</p>");
    WriteWholeFile(Out + "/run.sh", "#!/bin/sh\necho hi\n");
    WriteWholeFile(Out + "/tool.desktop", "[Desktop Entry]\nType=Application\nExec=xterm\n");
    WriteWholeFile(Out + "/made-executable.txt", "text");
    fs::permissions(Out + "/made-executable.txt", fs::perms::owner_exec, fs::perm_options::add);
    WriteWholeFile(Dir + "/secret.txt", "not a download");
    fs::create_symlink(Dir + "/secret.txt", Out + "/swapped.txt");
    fs::create_directories(Out + "/sub");
    WriteWholeFile(Out + "/sub/deep.txt", "deep");
    const struct {
        const char* Name;
        std::string FinalPath;
        bool Opens;
        const char* Why; // in the message when it does not open
    } cases[] = {
        {"/page.html", Out + "/page.html", true, ""},
        {"/sub/deep.txt", Out + "/sub/deep.txt", true, ""},
        {"/run.sh", Out + "/run.sh", false, "program or script"},
        {"/tool.desktop", Out + "/tool.desktop", false, "program or script"},
        {"/made-executable.txt", Out + "/made-executable.txt", false, "program or script"},
        {"/swapped.txt", Out + "/swapped.txt", false, "a link has taken its place"},
        {"/secret.txt", Dir + "/secret.txt", false, "not in the output folder"},
        {"/gone.txt", Out + "/gone.txt", false, "no longer there"},
        {"/escape.txt", Out + "/sub/../../secret.txt", false, "leaves the output folder"},
    };
    for (const auto& c : cases) {
        TSavedFile file = Saved("site.test", c.Name, c.FinalPath);
        file.Digest = Sha256Of(c.Name);
        SendSaved(file);
    }
    ASSERT_TRUE(WaitUntil([&] { return Model->rowCount() == static_cast<int>(std::size(cases)); }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Opened.clear();
        Messages.clear();
        Form->DownloadsView->OpenRow(RowNamed(QString::fromLatin1(c.Name)));
        if (c.Opens) {
            ASSERT_EQ(Opened.size(), 1u);
            EXPECT_EQ(Opened[0], QUrl::fromLocalFile(QString::fromStdString(c.FinalPath)));
            EXPECT_TRUE(Messages.empty());
        } else {
            EXPECT_TRUE(Opened.empty()) << "handed to the desktop: " << Opened[0].toString().toStdString();
            ASSERT_EQ(Messages.size(), 1u);
            EXPECT_TRUE(Messages[0].contains(QString::fromLatin1(c.Why))) << Messages[0].toStdString();
        }
    }

    // Enter and a double click open the current row of the view shown.
    Form->SetDownloadsShown(true);
    QTableView* table = Form->DownloadsView->TableDownloads;
    const QModelIndex page = table->model()->index(RowNamed(QStringLiteral("/page.html")), TDownloadsModel::ColumnName);
    Opened.clear();
    table->setFocus();
    table->setCurrentIndex(page);
    QTest::keyClick(table, Qt::Key_Return);
    ASSERT_EQ(Opened.size(), 1u) << "Enter opens";
    // As the window system sends it: press, release, double click, release.
    const QPoint cell = table->visualRect(page).center();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell);
    QTest::mouseRelease(table->viewport(), Qt::LeftButton, {}, cell);
    ASSERT_EQ(Opened.size(), 2u) << "a double click opens";
    EXPECT_EQ(Opened[1], QUrl::fromLocalFile(QString::fromStdString(Out + "/page.html")));

    // The context menu acts on the row under the pointer.
    const QModelIndex deep = table->model()->index(RowNamed(QStringLiteral("/sub/deep.txt")), TDownloadsModel::ColumnName);
    Form->DownloadsView->DownloadsContextPopup(table, table->visualRect(deep).center());
    QMenu* menu = Form->DownloadsView->PopupMenuDownloads;
    ASSERT_TRUE(WaitUntil([&] { return menu->isVisible(); }, 2000));
    EXPECT_TRUE(Form->DownloadsView->Open1->isEnabled());
    EXPECT_TRUE(Form->DownloadsView->CopySha2561->isEnabled());
    menu->hide();
    Opened.clear();
    Form->DownloadsView->ShowInFolder1->trigger();
    ASSERT_EQ(Opened.size(), 1u);
    EXPECT_EQ(Opened[0], QUrl::fromLocalFile(QString::fromStdString(Out + "/sub")));
    Form->DownloadsView->CopyUrl1->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("http://site.test/sub/deep.txt"));
    Form->DownloadsView->CopySha2561->trigger();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), Sha256Of("/sub/deep.txt"));
    Form->DownloadsView->Open1->trigger();
    EXPECT_EQ(Opened.size(), 2u);

    // Without a digest or a file, the menu says so by what it offers.
    TSavedFile lost;
    lost.Host = "site.test";
    lost.Path = "/lost.bin";
    lost.Incomplete = "incomplete: no response";
    SendSaved(lost);
    ASSERT_TRUE(WaitUntil([&] { return RowNamed(QStringLiteral("/lost.bin")) >= 0; }));
    const QModelIndex lostIndex = table->model()->index(RowNamed(QStringLiteral("/lost.bin")), 0);
    Form->DownloadsView->DownloadsContextPopup(table, table->visualRect(lostIndex).center());
    EXPECT_FALSE(Form->DownloadsView->Open1->isEnabled());
    EXPECT_FALSE(Form->DownloadsView->ShowInFolder1->isEnabled());
    EXPECT_FALSE(Form->DownloadsView->CopySha2561->isEnabled());
    EXPECT_TRUE(Form->DownloadsView->CopyUrl1->isEnabled());
    menu->hide();
}

TEST_F(TDownloadsTest, RowCapHoldsAndMemoryStaysFlat)
{
    Form->SetDownloadsShown(true);
    constexpr int Events = 50000;
    auto flood = [&](int round) {
        // The capture thread never waits for the window: the whole flood is handed over
        // while the UI thread does nothing.
        const uint64_t batches = Form->DownloadBatches();
        std::thread capture([&] {
            for (int i = 0; i < Events; ++i) {
                TSavedFile file;
                file.Host = "flood" + std::to_string(i % 50) + ".test";
                file.Path = "/r" + std::to_string(round) + "/f" + std::to_string(i) + ".txt";
                file.FinalPath = Out + file.Path;
                file.Len = static_cast<uint64_t>(i);
                file.Digest = std::string(64, 'a');
                Form->ConListFileSaved(file);
            }
        });
        capture.join();
        EXPECT_EQ(Form->PendingDownloads(), static_cast<size_t>(MaxDownloadRows)) << "what waits is bounded too";
        ASSERT_TRUE(WaitUntil([&] { return Form->PendingDownloads() == 0; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(Form->DownloadBatches(), batches + 1) << "one batch took the flood";
        ASSERT_EQ(Model->rowCount(), MaxDownloadRows);
        const QString prefix = QStringLiteral("/r%1/f").arg(round);
        EXPECT_EQ(Model->Row(0).Name, prefix + QString::number(Events - 1) + ".txt") << "newest first";
        EXPECT_EQ(Model->Row(MaxDownloadRows - 1).Name, prefix + QString::number(Events - MaxDownloadRows) + ".txt");
        EXPECT_EQ(Form->DownloadsView->TableDownloads->model()->rowCount(), MaxDownloadRows);
    };
    // Two floods fill the list and what the allocator keeps at hand; after them every
    // further row only takes the place of one that left.
    const int64_t empty = ResidentBytes();
    // Two floods fill the list and what the allocator keeps at hand; after them every
    // further row only takes the place of one that left.
    flood(0);
    flood(1);
    const int64_t full = ResidentBytes();
    const int64_t heap = HeapInUse();
    for (int round = 2; round <= 4; ++round)
        flood(round);
    const int64_t heapGrowth = HeapInUse() - heap;
    std::printf("resident with the list empty: %lld KiB, full: %lld KiB; after 150,000 more events: resident "
                "%+lld KiB, heap in use %+lld KiB\n",
                static_cast<long long>(empty / 1024), static_cast<long long>(full / 1024),
                static_cast<long long>((ResidentBytes() - full) / 1024), static_cast<long long>(heapGrowth / 1024));
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed memory back on purpose; elsewhere rows given up are reused.
    EXPECT_LT(heapGrowth, 1 << 20) << "the heap grew while the list stayed full";
#endif
}

TEST_F(TDownloadsTest, OptionsAndTheListRoundTripThroughTheSettingsFile)
{
    // Hidden, the window is the form it always was.
    EXPECT_FALSE(Form->DownloadsShown());
    EXPECT_EQ(Form->size(), QSize(305, 210));
    EXPECT_FALSE(Form->DownloadsView->isVisibleTo(Form.get()));
    EXPECT_TRUE(Form->SpeedButtonDownloads->isVisibleTo(Form.get()));
    EXPECT_EQ(Form->SpeedButtonDownloads->focusPolicy(), Qt::NoFocus);

    const QRect folderGroup = Form->GroupBox1->geometry();
    Form->SpeedButtonDownloads->click();
    EXPECT_TRUE(Form->DownloadsShown());
    EXPECT_TRUE(Form->DownloadsView->isVisibleTo(Form.get()));
    EXPECT_GT(Form->width(), 305);
    EXPECT_GT(Form->height(), 210);
    EXPECT_NE(Form->minimumSize(), Form->maximumSize()) << "with the list the window can grow";
    EXPECT_EQ(Form->GroupBox1->geometry(), folderGroup) << "the form stays as it is";
    EXPECT_EQ(Form->StatusBar->geometry(), QRect(0, Form->height() - 19, Form->width(), 19)) << "along the bottom edge";
    EXPECT_GE(Form->DownloadsView->y(), 191);
    EXPECT_LE(Form->DownloadsView->geometry().bottom(), Form->StatusBar->y());
    EXPECT_GE(Form->GroupBoxOptions->x(), 305);
    Form->DownloadsView->SpeedButtonPictures->click();
    EXPECT_TRUE(Form->DownloadsView->GridMode());
    EXPECT_EQ(Form->DownloadsView->PageDownloads->currentWidget(), Form->DownloadsView->GridDownloads);
    // Kept at once, without a Start.
    EXPECT_EQ(GetProfileString(Form->SettingsFileName, "Window", "Downloads", ""), "1");
    EXPECT_EQ(GetProfileString(Form->SettingsFileName, "Window", "Pictures", ""), "1");

    // Decoded copies and keeping every version are the defaults: no keys for them yet.
    EXPECT_TRUE(Form->CheckBoxDecode->isChecked());
    EXPECT_FALSE(Form->CheckBoxReplace->isChecked());
    Form->ComboBoxInterface->setEditText(QStringLiteral("nosuchdev0"));
    Form->BitBtnStartClick(); // saves, then finds no such device
    EXPECT_EQ(GetProfileString(Form->SettingsFileName, "Folder", "DecodedCopies", "absent"), "absent");
    EXPECT_EQ(GetProfileString(Form->SettingsFileName, "Folder", "ReplaceFiles", "absent"), "absent");

    Form->EditFilter->setText(QStringLiteral("tcp port 8080 and host 198.18.0.9"));
    Form->CheckBoxAllMethods->setChecked(true);
    Form->CheckBoxDecode->setChecked(false);
    Form->CheckBoxReplace->setChecked(true);
    Form->BitBtnStartClick();
    EXPECT_EQ(GetProfileString(Form->SettingsFileName, "Interface", "Filter", ""), "tcp port 8080 and host 198.18.0.9");
    EXPECT_EQ(GetProfileString(Form->SettingsFileName, "Folder", "AllMethods", ""), "1");
    EXPECT_EQ(GetProfileString(Form->SettingsFileName, "Folder", "DecodedCopies", ""), "0");
    EXPECT_EQ(GetProfileString(Form->SettingsFileName, "Folder", "ReplaceFiles", ""), "1");
    EXPECT_EQ(GetProfileString(Form->SettingsFileName, "Interface", "Name", ""), "nosuchdev0");

    // A new window reads it all at its first activation.
    auto again = std::make_unique<TForm1>();
    again->SettingsFileName = Form->SettingsFileName;
    again->FormActivate();
    EXPECT_EQ(again->EditFilter->text(), QStringLiteral("tcp port 8080 and host 198.18.0.9"));
    EXPECT_TRUE(again->CheckBoxAllMethods->isChecked());
    EXPECT_FALSE(again->CheckBoxDecode->isChecked()) << "DecodedCopies=0 is off";
    EXPECT_TRUE(again->CheckBoxReplace->isChecked());
    EXPECT_TRUE(again->DownloadsShown());
    EXPECT_TRUE(again->SpeedButtonDownloads->isChecked());
    EXPECT_TRUE(again->DownloadsView->GridMode());

    // Options turned off again are written off; the list hidden gives back the form alone.
    again->ShowMessage = [](const QString&, const QString&) {};
    again->CheckBoxAllMethods->setChecked(false);
    again->CheckBoxReplace->setChecked(false);
    again->CheckBoxDecode->setChecked(true);
    again->EditFilter->clear();
    again->BitBtnStartClick();
    EXPECT_EQ(GetProfileString(Form->SettingsFileName, "Folder", "AllMethods", ""), "0");
    EXPECT_EQ(GetProfileString(Form->SettingsFileName, "Folder", "ReplaceFiles", ""), "0");
    EXPECT_EQ(GetProfileString(Form->SettingsFileName, "Folder", "DecodedCopies", ""), "1");
    EXPECT_EQ(GetProfileString(Form->SettingsFileName, "Interface", "Filter", "missing"), "");
    again->SpeedButtonDownloads->click();
    EXPECT_EQ(again->size(), QSize(305, 210));
    EXPECT_EQ(again->minimumSize(), again->maximumSize());
    EXPECT_EQ(again->StatusBar->geometry(), QRect(0, 191, 305, 19));
    EXPECT_EQ(GetProfileString(Form->SettingsFileName, "Window", "Downloads", ""), "0");
}

// Under Xvfb, as root: a small site fetched over lo while the window captures shows its
// pictures in the grid, on the screen.
TEST(X11Capture, PicturesOfALiveCaptureInTheGrid)
{
    if (QGuiApplication::platformName() != QStringLiteral("xcb"))
        GTEST_SKIP() << "needs an X server";
    if (!RunningAsRoot())
        GTEST_SKIP() << "capturing on lo needs root";
    if (!PcapLib)
        BindPcap();
    TScratchDir dir("downloads-x11");
    const std::string www = dir.Path + "/www";
    const std::string out = dir.Path + "/out";
    fs::create_directories(www + "/img");
    fs::create_directories(out);
    WriteWholeFile(www + "/index.html", "<html><img src=img/red.png><img src=img/green.jpg><img src=img/blue.bmp></html>");
    const struct {
        const char* Name;
        QColor Colour;
        const char* Format;
    } pictures[] = {
        {"img/red.png", QColor(255, 0, 0), "PNG"},
        {"img/green.jpg", QColor(0, 255, 0), "JPEG"},
        {"img/blue.bmp", QColor(0, 0, 255), "BMP"},
    };
    for (const auto& p : pictures)
        WritePicture(www + "/" + p.Name, 300, 300, p.Colour, p.Format);
    WriteWholeFile(www + "/img/broken.png", "\x89PNG but no picture");
    TPlainHttpServer server(www);

    TForm1 form;
    form.SettingsFileName = dir.Path + "/Kestrup.ini";
    std::vector<QString> messages;
    form.ShowMessage = [&](const QString& text, const QString&) { messages.push_back(text); };
    form.ComboBoxInterface->setEditText(QStringLiteral("lo"));
    form.EditFolder->setText(QString::fromStdString(out));
    form.CheckBoxFolders->setChecked(true);
    form.EditFilter->setText(QString::fromStdString(ServerPortsFilter({server.Port()})));
    form.SetDownloadsShown(true);
    form.DownloadsView->SetGridMode(true);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.BitBtnStartClick();
    ASSERT_TRUE(messages.empty()) << messages[0].toStdString();
    for (const char* name : {"index.html", "img/red.png", "img/green.jpg", "img/blue.bmp", "img/broken.png"})
        ASSERT_EQ(CurlDownload({server.Url(std::string("/") + name)}, false), 0) << name;

    TDownloadsModel* model = form.DownloadsView->Model;
    auto thumbnails = [&] {
        int made = 0;
        for (int row = 0; row < model->rowCount(); ++row)
            made += model->Row(row).Thumbnail == TThumbnailState::Made;
        return made;
    };
    ASSERT_TRUE(WaitUntil([&] { return model->rowCount() == 5 && thumbnails() == 3; }, 30000))
        << model->rowCount() << " rows, " << thumbnails() << " thumbnails";
    form.BitBtn3Click();
    for (int row = 0; row < model->rowCount(); ++row)
        EXPECT_EQ(model->Row(row).State, TDownloadState::Saved) << model->Row(row).Name.toStdString();

    // What the X server shows: each picture's colour fills about a thumbnail's area.
    QTest::qWait(300);
    const QImage shot = form.screen()->grabWindow(form.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    shot.save(QString::fromStdString(dir.Path + "/../kestrup-grid.png"));
    for (const auto& p : pictures) {
        int near = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                near += std::abs(c.red() - p.Colour.red()) + std::abs(c.green() - p.Colour.green()) +
                            std::abs(c.blue() - p.Colour.blue()) <
                        60;
            }
        EXPECT_GT(near, ThumbnailSize * ThumbnailSize * 3 / 4) << p.Name << ": its thumbnail is not on the screen";
        EXPECT_LT(near, ThumbnailSize * ThumbnailSize * 2) << p.Name << ": shown once, as a thumbnail";
    }
}

} // namespace
