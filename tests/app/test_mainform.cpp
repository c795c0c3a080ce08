// The window's handlers with the real capture library, on the offscreen platform.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <linux/capability.h>
#include <sys/syscall.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QCompleter>
#include <QCursor>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTest>
#include <QToolButton>

#include "FrameBuilder.h"
#include "Process.h"
#include "app/DownloadsView.h"
#include "app/MainForm.h"
#include "capture/Engine.h"
#include "capture/PcapNet.h"
#include "capture/SniffThread.h"
#include "platform/FileStream.h"
#include "platform/IniFile.h"

namespace fs = std::filesystem;

namespace {

const QString NoInterfaces = QStringLiteral("No interfaces found! Make sure pcap/Winpcap is installed.");

struct TMessage {
    QString Text;
    QString Title;
};

std::vector<std::string> DeviceNames()
{
    return ListPcapDevices().Names;
}

std::string FileText(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits while the UI thread's queue runs, so texts posted by other threads arrive.
template <typename Pred>
bool WaitUntil(Pred pred, int ms = 20000)
{
    return QTest::qWaitFor(pred, ms);
}

// Capabilities are per thread: lowering CAP_NET_RAW here makes pcap_open_live fail on the
// UI thread as it would for a user without capture rights.
bool SetNetRawEffective(bool on)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    if (on)
        data[0].effective |= 1u << CAP_NET_RAW;
    else
        data[0].effective &= ~(1u << CAP_NET_RAW);
    return syscall(SYS_capset, &header, data) == 0;
}

class TFormTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!PcapLib)
            BindPcap();
        Dir = MakeTempDir("app");
        Form = std::make_unique<TForm1>();
        Form->SettingsFileName = Dir + "/Kestrup.ini";
        Form->ShowMessage = [this](const QString& text, const QString& title) { Messages.push_back({text, title}); };
        Form->PickFolder = [this](const QString& caption, const QString& root, const QString& start) {
            PickerCalls.push_back({caption, root, start});
            return PickerAnswer;
        };
    }

    void TearDown() override
    {
        Form.reset();
        if (!PcapLib) {
            ReleasePcap();
            BindPcap();
        }
        fs::remove_all(Dir);
    }

    void ExpectIdleWithoutRun()
    {
        EXPECT_TRUE(Form->BitBtnStart->isEnabled());
        EXPECT_EQ(Form->Sniffer(), nullptr);
        EXPECT_EQ(Form->RunCount(), 0u);
    }

    struct TPickerCall {
        QString Caption, Root, Start;
    };

    std::string Dir;
    std::unique_ptr<TForm1> Form;
    std::vector<TMessage> Messages;
    std::vector<TPickerCall> PickerCalls;
    QString PickerAnswer;
};

TEST_F(TFormTest, WindowAndControls)
{
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("Kestrup Version 1.1"));
    EXPECT_EQ(Form->size(), QSize(305, 210));
    EXPECT_EQ(Form->minimumSize(), Form->maximumSize()) << "the user cannot resize the window";
    const Qt::WindowFlags flags = Form->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);

    struct Control {
        QWidget* widget;
        QWidget* parent;
        QRect geometry;
        QString caption;
    } controls[] = {
        {Form->GroupBox2, Form.get(), {8, 16, 193, 73}, Form->GroupBox2->title()},
        {Form->ComboBoxInterface, Form->GroupBox2, {8, 20, 177, 21}, Form->ComboBoxInterface->currentText()},
        {Form->CheckBoxLog, Form->GroupBox2, {8, 48, 97, 17}, Form->CheckBoxLog->text()},
        {Form->BitBtnStart, Form.get(), {216, 16, 75, 25}, Form->BitBtnStart->text()},
        {Form->BitBtn3, Form.get(), {216, 48, 75, 25}, Form->BitBtn3->text()},
        {Form->GroupBox1, Form.get(), {8, 96, 193, 73}, Form->GroupBox1->title()},
        {Form->EditFolder, Form->GroupBox1, {8, 16, 145, 21}, Form->EditFolder->text()},
        {Form->SpeedButton1, Form->GroupBox1, {160, 16, 23, 22}, Form->SpeedButton1->text()},
        {Form->CheckBoxFolders, Form->GroupBox1, {8, 48, 105, 17}, Form->CheckBoxFolders->text()},
        {Form->Image1, Form.get(), {192, 88, 113, 81}, QString()},
        {Form->StatusBar, Form.get(), {0, 191, 305, 19}, QString()},
    };
    const QString captions[] = {"Select interface?", "", "Create logfile", "Start", "Stop", "Where to save?",
                                "data", "", "Create subfolders", "", ""};
    for (size_t i = 0; i < std::size(controls); ++i) {
        const Control& c = controls[i];
        EXPECT_EQ(c.widget->parentWidget(), c.parent) << i;
        if (qobject_cast<QCheckBox*>(c.widget)) {
            // A check box may grow to the right to show its caption in the desktop's font.
            EXPECT_EQ(c.widget->pos(), c.geometry.topLeft()) << i;
            EXPECT_EQ(c.widget->height(), c.geometry.height()) << i;
            EXPECT_GE(c.widget->width(), c.geometry.width()) << i;
            EXPECT_LE(c.widget->geometry().right(), c.parent->width()) << i;
        } else {
            EXPECT_EQ(c.widget->geometry(), c.geometry) << i;
        }
        EXPECT_EQ(c.caption, captions[i]) << i;
    }
    EXPECT_FALSE(Form->CheckBoxLog->isChecked());
    EXPECT_FALSE(Form->CheckBoxFolders->isChecked());
    EXPECT_EQ(Form->ComboBoxInterface->count(), 0);
    EXPECT_TRUE(Form->ComboBoxInterface->isEditable());
    EXPECT_FALSE(Form->SpeedButton1->icon().isNull());
    EXPECT_EQ(Form->PanelText(TStatusPanel::Ports), QString());
    EXPECT_EQ(Form->PanelText(TStatusPanel::Event), QString());

    ASSERT_EQ(Form->PopupMenu1->actions().size(), 2);
    EXPECT_EQ(Form->PopupMenu1->actions()[0]->text(), QStringLiteral("Show"));
    EXPECT_EQ(Form->PopupMenu1->actions()[1]->text(), QStringLiteral("Exit"));
    EXPECT_EQ(Form->contextMenuPolicy(), Qt::NoContextMenu) << "a right click on the window opens no menu";

    // Tab order follows the rows; the tool button, picture and status bar take no focus.
    const QWidget* order[] = {Form->ComboBoxInterface, Form->CheckBoxLog, Form->BitBtnStart,
                              Form->BitBtn3,           Form->EditFolder,  Form->CheckBoxFolders};
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    // The field of the editable list hands its focus to the list.
    auto focusedOn = [](const QWidget* w) {
        QWidget* f = QApplication::focusWidget();
        return f && (f == w || f->parentWidget() == w);
    };
    EXPECT_TRUE(focusedOn(order[0])) << "initial focus";
    for (size_t i = 1; i < std::size(order); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_TRUE(focusedOn(order[i])) << "tab stop " << i;
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_TRUE(focusedOn(order[0])) << "the tab order wraps";
}

TEST_F(TFormTest, TrayTipIsTheApplicationTitle)
{
    struct Case {
        QString file, title;
    } cases[] = {
        {"/usr/bin/kestrup", "kestrup"},
        {"/opt/x.y/KESTRUP.BIN.old", "Kestrup"},
        {"kestrup_App_Tests", "kestrup_app_tests"},
        {"/a/.hidden", ""},
        {"/a/x", "x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ApplicationTitle(c.file), c.title) << c.file.toStdString();
    EXPECT_EQ(TrayTip(QString(80, 'k')), QString(63, 'k'));
    EXPECT_EQ(TrayTip(QString(63, 'k')), QString(63, 'k'));

    EXPECT_EQ(Form->TrayIcon->toolTip(), QStringLiteral("kestrup_app_tests"));
    EXPECT_EQ(Form->TrayPicture(), TTrayPicture::Program);
    EXPECT_FALSE(Form->TrayIcon->icon().isNull());
}

TEST_F(TFormTest, MinimiseHidesAndTrayBringsBack)
{
    // The offscreen platform has no tray: this one stands in for a desktop's.
    Form->TrayAvailable = [] { return true; };
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    const QPoint place = Form->pos();

    Form->showMinimized();
    EXPECT_TRUE(WaitUntil([&] { return !Form->isVisible(); }, 2000)) << "minimising leaves only the tray icon";

    // A left press shows the window again, at its earlier place; a double click acts only
    // through its first press.
    emit Form->TrayIcon->activated(QSystemTrayIcon::Trigger);
    emit Form->TrayIcon->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(Form->isVisible());
    EXPECT_FALSE(Form->isMinimized());
    EXPECT_EQ(Form->pos(), place);

    // A right press opens the menu at the cursor; its "Show" on a visible window keeps it so.
    QCursor::setPos(120, 90);
    emit Form->TrayIcon->activated(QSystemTrayIcon::Context);
    ASSERT_TRUE(WaitUntil([&] { return Form->PopupMenu1->isVisible(); }, 2000));
    EXPECT_EQ(Form->PopupMenu1->pos(), QCursor::pos());
    Form->Show1->trigger();
    Form->PopupMenu1->hide();
    EXPECT_TRUE(Form->isVisible());
}

TEST_F(TFormTest, WithoutATrayMinimisingKeepsTheWindowReachable)
{
    bool tray = false;
    Form->TrayAvailable = [&] { return tray; };
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    const QPoint place = Form->pos();

    // No tray: the window stays minimised, as a normal window, and comes back as one.
    Form->showMinimized();
    QTest::qWait(300);
    EXPECT_TRUE(Form->isVisible()) << "no tray icon to come back from";
    EXPECT_TRUE(Form->isMinimized());
    Form->Show1Click();
    EXPECT_TRUE(Form->isVisible());
    EXPECT_FALSE(Form->isMinimized());
    EXPECT_EQ(Form->pos(), place);

    // A tray that goes away while the window is hidden in it gives the window back,
    // minimised.
    tray = true;
    Form->showMinimized();
    ASSERT_TRUE(WaitUntil([&] { return !Form->isVisible(); }, 2000));
    tray = false;
    EXPECT_TRUE(WaitUntil([&] { return Form->isVisible(); }, 5000)) << "the window stayed hidden without a tray";
    EXPECT_TRUE(Form->isMinimized());
    QTest::qWait(300);
    EXPECT_TRUE(Form->isVisible()) << "minimising again without a tray hid the window";
}

// Where the settings live: beside the program when that works, otherwise in the user's
// configuration folder.
class TSettingsPlaceTest : public TFormTest {
protected:
    void SetUp() override
    {
        TFormTest::SetUp();
        ProgramDir = Dir + "/bin";
        ConfigDir = Dir + "/config/Kestrup";
        fs::create_directories(ProgramDir);
    }
    void TearDown() override
    {
        if (Mounted)
            RunCommand({"umount", ProgramDir});
        fs::permissions(ProgramDir, fs::perms::owner_all, fs::perm_options::add);
        TFormTest::TearDown();
    }

    // Makes the program folder read-only for this user: a read-only mount for root (who may
    // write any folder), the permission bits for everybody else.
    void MakeProgramDirReadOnly(const std::string& existingSettings)
    {
        if (RunningAsRoot()) {
            ASSERT_EQ(RunCommand({"mount", "-t", "tmpfs", "-o", "size=1m", "kestrup-test", ProgramDir}), 0);
            Mounted = true;
            if (!existingSettings.empty())
                std::ofstream(ProgramDir + "/Kestrup.ini", std::ios::binary) << existingSettings;
            ASSERT_EQ(RunCommand({"mount", "-o", "remount,ro", ProgramDir}), 0);
        } else {
            if (!existingSettings.empty())
                std::ofstream(ProgramDir + "/Kestrup.ini", std::ios::binary) << existingSettings;
            fs::permissions(ProgramDir, fs::perms::owner_read | fs::perms::owner_exec);
        }
        ASSERT_FALSE(std::ofstream(ProgramDir + "/probe")) << "the program folder is still writable";
    }

    std::string Choose() const
    {
        return ChooseSettingsFile(QString::fromStdString(ProgramDir), QString::fromStdString(ConfigDir));
    }

    std::string ProgramDir, ConfigDir;
    bool Mounted = false;
};

TEST_F(TSettingsPlaceTest, WritableProgramFolderKeepsTheFileBesideTheProgram)
{
    EXPECT_EQ(Choose(), ProgramDir + "/Kestrup.ini");
    EXPECT_FALSE(fs::exists(ConfigDir)) << "choosing creates nothing";
}

TEST_F(TSettingsPlaceTest, ReadOnlyProgramFolderUsesTheConfigurationFolder)
{
    MakeProgramDirReadOnly("");
    Form->SettingsFileName = Choose();
    EXPECT_EQ(Form->SettingsFileName, ConfigDir + "/Kestrup.ini");

    // Start saves into the configuration folder, created as needed, and goes on.
    Form->FormActivate();
    Form->ComboBoxInterface->setEditText(QStringLiteral("lo"));
    Form->EditFolder->setText(QString::fromStdString(Dir + "/out"));
    Form->BitBtnStartClick();
    EXPECT_EQ(FileText(ConfigDir + "/Kestrup.ini"),
              "[Folder]\nDirectory=" + Dir + "/out\nSubfolder=0\n[Interface]\nName=lo\nLog=0\n");
    EXPECT_FALSE(fs::exists(ProgramDir + "/Kestrup.ini"));
    for (const TMessage& m : Messages)
        EXPECT_FALSE(m.Text.contains(QStringLiteral("settings"))) << m.Text.toStdString();
    if (RunningAsRoot()) {
        EXPECT_TRUE(Messages.empty());
        EXPECT_EQ(Form->PanelText(TStatusPanel::Event), QStringLiteral("sniffing started"));
        EXPECT_NE(Form->Sniffer(), nullptr);
        Form->BitBtn3Click();
    }

    // The next start of the program reads them back from there.
    TForm1 next;
    next.SettingsFileName = Choose();
    next.FormActivate();
    EXPECT_EQ(next.ComboBoxInterface->currentText(), QStringLiteral("lo"));
}

TEST_F(TSettingsPlaceTest, ExistingFileBesideAReadOnlyProgramIsStillUsed)
{
    MakeProgramDirReadOnly("[Folder]\nDirectory=/from/beside\n");
    Form->SettingsFileName = Choose();
    EXPECT_EQ(Form->SettingsFileName, ProgramDir + "/Kestrup.ini");
    Form->FormActivate();
    EXPECT_EQ(Form->EditFolder->text(), QStringLiteral("/from/beside"));
    EXPECT_FALSE(fs::exists(ConfigDir));
}

TEST_F(TFormTest, SettingsReadAtFirstActivationOnly)
{
    // Form defaults until the window is first activated.
    EXPECT_EQ(Form->EditFolder->text(), QStringLiteral("data"));
    EXPECT_EQ(Form->ComboBoxInterface->currentText(), QString());

    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(Form.get(), &activate);
    EXPECT_EQ(Form->EditFolder->text(), QStringLiteral("./data"));
    EXPECT_FALSE(Form->CheckBoxFolders->isChecked());
    EXPECT_EQ(Form->ComboBoxInterface->currentText(), QStringLiteral("?????"));
    EXPECT_FALSE(Form->CheckBoxLog->isChecked());

    // Later activations leave the controls alone.
    Form->EditFolder->setText(QStringLiteral("/typed"));
    QEvent again(QEvent::WindowActivate);
    QCoreApplication::sendEvent(Form.get(), &again);
    EXPECT_EQ(Form->EditFolder->text(), QStringLiteral("/typed"));
}

TEST_F(TFormTest, SettingsLoadedIntoControls)
{
    struct Case {
        const char* file;
        const char* folder;
        bool subfolders;
        const char* name;
        bool log;
    } cases[] = {
        {"[Folder]\nDirectory=/srv/cap\nSubfolder=1\n[Interface]\nName=eth0\nLog=1\n", "/srv/cap", true, "eth0", true},
        {"[interface]\r\nLOG=0x1\r\nname=lo \r\n\r\n[FOLDER]\r\nsubfolder=2\r\n", "./data", true, "lo ", true},
        {"[Folder]\nSubfolder=true\nDirectory=\n[Interface]\nLog=yes\n", "", false, "?????", false},
        {"[Folder]\nSubfolder=$1\n[Interface]\nLog=\n", "./data", true, "?????", false},
    };
    for (const Case& c : cases) {
        std::ofstream(Form->SettingsFileName, std::ios::binary) << c.file;
        Form->FormActivate();
        EXPECT_EQ(Form->EditFolder->text(), QString::fromUtf8(c.folder)) << c.file;
        EXPECT_EQ(Form->CheckBoxFolders->isChecked(), c.subfolders) << c.file;
        EXPECT_EQ(Form->ComboBoxInterface->currentText(), QString::fromUtf8(c.name)) << c.file;
        EXPECT_EQ(Form->CheckBoxLog->isChecked(), c.log) << c.file;
        EXPECT_EQ(Form->ComboBoxInterface->count(), 0) << "the list is not touched";
    }
}

TEST_F(TFormTest, CaptureBufferFromTheSettingsFile)
{
    EXPECT_EQ(Form->CaptureBufferMiB(), DefaultCaptureBufferMiB) << "no settings file";
    const struct {
        const char* Value;
        int MiB;
    } cases[] = {
        {"64", 64}, {"1", 1}, {"2047", 2047}, {"0x100", 256}, {"0", DefaultCaptureBufferMiB},
        {"2048", DefaultCaptureBufferMiB}, {"-5", DefaultCaptureBufferMiB}, {"lots", DefaultCaptureBufferMiB},
        {"", DefaultCaptureBufferMiB},
    };
    for (const auto& c : cases) {
        WriteProfileString(Form->SettingsFileName, "Interface", "BufferMiB", c.Value);
        EXPECT_EQ(Form->CaptureBufferMiB(), c.MiB) << "BufferMiB=" << c.Value;
    }
}

TEST_F(TFormTest, StartWritesTheSettingsEvenWithoutAMatchingDevice)
{
    Form->FormActivate();
    EXPECT_FALSE(fs::exists(Form->SettingsFileName)) << "reading creates nothing";
    Form->BitBtnStartClick();
    EXPECT_EQ(FileText(Form->SettingsFileName),
              "[Folder]\nDirectory=./data\nSubfolder=0\n[Interface]\nName=?????\nLog=0\n");
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Text, QStringLiteral("Select interface."));
    EXPECT_EQ(Messages[0].Title, QStringLiteral("Look"));

    // The file then holds the current texts exactly.
    Form->EditFolder->setText(QStringLiteral("/srv/cap x/"));
    Form->CheckBoxFolders->setChecked(true);
    Form->ComboBoxInterface->setEditText(QStringLiteral("nosuchdev0"));
    Form->CheckBoxLog->setChecked(true);
    Form->BitBtnStartClick();
    EXPECT_EQ(FileText(Form->SettingsFileName),
              "[Folder]\nDirectory=/srv/cap x/\nSubfolder=1\n[Interface]\nName=nosuchdev0\nLog=1\n");
    ExpectIdleWithoutRun();
}

TEST_F(TFormTest, SettingsFileLiesBesideTheProgram)
{
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    const std::string beside = fs::path(exe).parent_path().string() + "/Kestrup.ini";
    const fs::path before = fs::current_path();
    fs::current_path(Dir);

    TForm1 other;
    other.ShowMessage = Form->ShowMessage;
    EXPECT_EQ(other.SettingsFileName, beside);
    const bool existed = fs::exists(beside);
    const std::string saved = existed ? FileText(beside) : std::string();
    std::ofstream(beside, std::ios::binary) << "[Folder]\nDirectory=/from/beside\n";
    other.FormActivate();
    EXPECT_EQ(other.EditFolder->text(), QStringLiteral("/from/beside"));
    EXPECT_FALSE(fs::exists(Dir + "/Kestrup.ini"));

    fs::current_path(before);
    if (existed)
        std::ofstream(beside, std::ios::binary) << saved;
    else
        fs::remove(beside);
}

TEST_F(TFormTest, UnwritableSettingsStopStart)
{
    std::vector<std::string> targets = {"/proc/kestrup-test/Kestrup.ini"};
    if (geteuid() != 0) {
        fs::create_directory(Dir + "/ro");
        fs::permissions(Dir + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
        targets.push_back(Dir + "/ro/Kestrup.ini");
    }
    for (const std::string& target : targets) {
        Messages.clear();
        Form->SettingsFileName = target;
        // A real device: Start would capture if it went past the settings.
        Form->ComboBoxInterface->setEditText(QStringLiteral("lo"));
        Form->BitBtnStartClick();
        ASSERT_EQ(Messages.size(), 1u) << target;
        EXPECT_TRUE(Messages[0].Text.contains(QString::fromStdString(target))) << Messages[0].Text.toStdString();
        EXPECT_NE(Messages[0].Text, QStringLiteral("Select interface."));
        EXPECT_NE(Form->PanelText(TStatusPanel::Event), QStringLiteral("sniffing started"));
        EXPECT_EQ(Form->TrayPicture(), TTrayPicture::Program);
        ExpectIdleWithoutRun();
    }
    if (geteuid() != 0)
        fs::permissions(Dir + "/ro", fs::perms::owner_all);
}

TEST_F(TFormTest, ListFilledFromTheDeviceList)
{
    const std::vector<std::string> names = DeviceNames();
    ASSERT_FALSE(names.empty());
    Form->show();
    Form->ComboBoxInterface->addItem(QStringLiteral("stale"));
    Form->ComboBoxInterface->setEditText(QStringLiteral("typed"));

    // Opening the list refreshes it, in the library's order, and leaves the text alone.
    Form->ComboBoxInterface->showPopup();
    Form->ComboBoxInterface->hidePopup();
    ASSERT_EQ(Form->ComboBoxInterface->count(), static_cast<int>(names.size()));
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(Form->ComboBoxInterface->itemText(static_cast<int>(i)).toStdString(), names[i]);
    EXPECT_EQ(Form->ComboBoxInterface->currentText(), QStringLiteral("typed"));

    // Typing opens the list too: refreshed, with the typed text kept.
    Form->ComboBoxInterface->addItem(QStringLiteral("stale"));
    QLineEdit* edit = Form->ComboBoxInterface->lineEdit();
    edit->setFocus();
    edit->setCursorPosition(edit->text().size());
    QTest::keyClicks(edit, QStringLiteral("xy"));
    EXPECT_EQ(Form->ComboBoxInterface->currentText(), QStringLiteral("typedxy"));
    EXPECT_EQ(Form->ComboBoxInterface->count(), static_cast<int>(names.size()));
    EXPECT_TRUE(Form->ComboBoxInterface->completer()->popup()->isVisible());
    EXPECT_TRUE(Messages.empty());
}

TEST_F(TFormTest, LibraryNotBound)
{
    ReleasePcap();
    ASSERT_FALSE(BindPcap({"libnope.so"}));
    ASSERT_EQ(PcapLib, nullptr);

    // Every opening of the list empties it and says so.
    for (int i = 0; i < 2; ++i) {
        Form->ComboBoxInterface->addItem(QStringLiteral("stale"));
        Form->ComboBoxInterfaceDropDown();
        EXPECT_EQ(Form->ComboBoxInterface->count(), 0);
    }
    ASSERT_EQ(Messages.size(), 2u);

    Form->ComboBoxInterface->setEditText(QStringLiteral("lo"));
    Form->BitBtnStartClick();
    ASSERT_EQ(Messages.size(), 3u);
    for (const TMessage& m : Messages) {
        EXPECT_EQ(m.Text, NoInterfaces);
        EXPECT_EQ(m.Title, QStringLiteral("Error"));
    }
    EXPECT_FALSE(fs::exists(Form->SettingsFileName)) << "nothing is saved";
    ExpectIdleWithoutRun();
}

TEST_F(TFormTest, StartWithoutAnExactlyMatchingDevice)
{
    const std::vector<std::string> names = DeviceNames();
    ASSERT_NE(std::find(names.begin(), names.end(), "lo"), names.end()) << "the cases are near misses of lo";
    for (const char* text : {"nosuchdev0", "LO", "lo ", " lo", "", "?????"}) {
        ASSERT_EQ(std::find(names.begin(), names.end(), text), names.end()) << text;
        Messages.clear();
        Form->ComboBoxInterface->setEditText(QString::fromUtf8(text));
        Form->BitBtnStartClick();
        ASSERT_EQ(Messages.size(), 1u) << text;
        EXPECT_EQ(Messages[0].Text, QStringLiteral("Select interface.")) << text;
        EXPECT_EQ(Messages[0].Title, QStringLiteral("Look"));
        EXPECT_NE(FileText(Form->SettingsFileName).find(std::string("Name=") + text + "\n"), std::string::npos)
            << "saved before the lookup";
        EXPECT_EQ(Form->PanelText(TStatusPanel::Event), QString());
        EXPECT_EQ(Form->TrayPicture(), TTrayPicture::Program);
        ExpectIdleWithoutRun();
    }
}

TEST_F(TFormTest, StopBeforeAnyStart)
{
    Form->BitBtn3Click();
    EXPECT_EQ(Form->PanelText(TStatusPanel::Event), QStringLiteral("stopped"));
    EXPECT_EQ(Form->TrayPicture(), TTrayPicture::Stopped);
    ExpectIdleWithoutRun();
    Form->BitBtn3Click();
    EXPECT_EQ(Form->PanelText(TStatusPanel::Event), QStringLiteral("stopped"));
}

TEST_F(TFormTest, OpenFailureReturnsToIdle)
{
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_TRUE(SetNetRawEffective(false));
    } else {
        std::string error;
        if (OpenLiveCapture("lo", error)) {
            GTEST_SKIP() << "this user may capture; no way to make the open fail";
        }
    }
    Form->ComboBoxInterface->setEditText(QStringLiteral("lo"));
    Form->BitBtnStartClick();
    if (root) {
        ASSERT_TRUE(SetNetRawEffective(true));
    }

    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Title, QStringLiteral("Error"));
    EXPECT_TRUE(Messages[0].Text.contains(QStringLiteral("\"lo\""))) << Messages[0].Text.toStdString();
    EXPECT_TRUE(Messages[0].Text.contains(QStringLiteral("ermi"))) << "the library's reason: "
                                                                   << Messages[0].Text.toStdString();
    EXPECT_EQ(Form->PanelText(TStatusPanel::Event), QStringLiteral("stopped"));
    EXPECT_EQ(Form->TrayPicture(), TTrayPicture::Stopped);
    ExpectIdleWithoutRun();
}

TEST_F(TFormTest, FileNameFromTheFolderSnapshot)
{
    struct Case {
        const char* folder;
        bool subfolders;
        const char* expected;
    } cases[] = {
        {"/cap", false, "/cap/server_docs_page.htm"},
        {"/cap", true, "/cap/server/docs/page.htm"},
        {"/cap/", false, "/cap/server_docs_page.htm"},
        {"/cap/", true, "/cap/server/docs/page.htm"},
        // No folder is the current directory, never the file-system root.
        {"", false, "server_docs_page.htm"},
        {"", true, "server/docs/page.htm"},
        {"./data", true, "./data/server/docs/page.htm"},
    };
    for (const Case& c : cases) {
        // The UI thread changes the controls; the next file saved follows them.
        Form->EditFolder->setText(QString::fromUtf8(c.folder));
        Form->CheckBoxFolders->setChecked(c.subfolders);
        std::string path = "server/docs/page.htm";
        std::thread capture([&] { Form->ConListFileName(path, "server", 1234); });
        capture.join();
        EXPECT_EQ(path, c.expected) << c.folder << " " << c.subfolders;
        EXPECT_TRUE(WaitUntil([&] { return Form->PanelText(TStatusPanel::Event) == QString::fromUtf8(c.expected); }, 5000))
            << "panel 1 shows " << Form->PanelText(TStatusPanel::Event).toStdString();
    }

    std::thread capture([&] { Form->ConListError("Cannot create /cap/x"); });
    capture.join();
    EXPECT_TRUE(WaitUntil([&] { return Form->PanelText(TStatusPanel::Event) == QStringLiteral("Cannot create /cap/x"); }, 5000));
}

TEST_F(TFormTest, FolderButton)
{
    const QString caption = QStringLiteral("Select the folder where all captured files will be saved. ");
    struct Case {
        QString text;
        QString answer;
        QString start;
        QString result;
    } cases[] = {
        {QString::fromStdString(Dir), QStringLiteral("/chosen"), QString::fromStdString(Dir), QStringLiteral("/chosen")},
        {QString::fromStdString(Dir), QString(), QString::fromStdString(Dir), QString::fromStdString(Dir)},
        {QStringLiteral("./no-such-folder"), QString(), QString(), QString()},
        {QStringLiteral("./no-such-folder"), QStringLiteral("/chosen"), QString(), QStringLiteral("/chosen")},
        {QString(), QString(), QString(), QString()},
    };
    for (const Case& c : cases) {
        PickerCalls.clear();
        Form->EditFolder->setText(c.text);
        PickerAnswer = c.answer;
        Form->SpeedButton1Click();
        ASSERT_EQ(PickerCalls.size(), 1u);
        EXPECT_EQ(PickerCalls[0].Caption, caption);
        EXPECT_EQ(PickerCalls[0].Root, QStringLiteral("/"));
        EXPECT_EQ(PickerCalls[0].Start, c.start) << c.text.toStdString();
        EXPECT_EQ(Form->EditFolder->text(), c.result) << c.text.toStdString();
    }
}

TEST_F(TFormTest, KeyLogFieldIsKeptInTheSettingsByItsNameOnly)
{
    Form->FormActivate();
    EXPECT_TRUE(Form->EditKeyLog->text().isEmpty()) << "none until one is chosen";
    const std::string secret = "4ef6b1a5f0c3d2e19a8b7c6d5e4f30211f2e3d4c5b6a79880f1e2d3c4b5a6978";
    const std::string keyLine = "CLIENT_TRAFFIC_SECRET_0 " + std::string(64, 'a') + " " + secret + "\n";
    const std::string paths[] = {Dir + "/keys.log", Dir + "/SSL keys ä/browser.log", "relative/keys.log"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        if (path[0] == '/') {
            fs::create_directories(fs::path(path).parent_path());
            WriteWholeFile(path, keyLine);
        }
        Messages.clear();
        Form->EditKeyLog->setText(QString::fromStdString(path));
        Form->ComboBoxInterface->setEditText(QStringLiteral("nosuchdev0"));
        Form->BitBtnStartClick(); // saves, then finds no such device
        ASSERT_EQ(Messages.size(), 1u);
        EXPECT_EQ(GetProfileString(Form->SettingsFileName, "Interface", "TlsKeyLog", ""), path);
        EXPECT_EQ(FileText(Form->SettingsFileName).find(secret), std::string::npos) << "the name, not the keys";

        TForm1 again;
        again.SettingsFileName = Form->SettingsFileName;
        again.FormActivate();
        EXPECT_EQ(again.EditKeyLog->text().toStdString(), path);
    }
    // Emptied, it is written empty: no key log from then on.
    Form->EditKeyLog->clear();
    Form->BitBtnStartClick();
    EXPECT_EQ(GetProfileString(Form->SettingsFileName, "Interface", "TlsKeyLog", "missing"), "");
    TForm1 again;
    again.SettingsFileName = Form->SettingsFileName;
    again.FormActivate();
    EXPECT_TRUE(again.EditKeyLog->text().isEmpty());
}

TEST_F(TFormTest, EngineOfEachStartFollowsTheKeyLogOfTheField)
{
    const std::string present = Dir + "/present.log";
    WriteWholeFile(present, "# written by the browser\n");
    const std::string missing = Dir + "/not-yet.log";
    const QString notThere = QStringLiteral("TLS key log not there yet; read as soon as it appears: ");
    struct {
        const char* What;
        std::string KeyLog;
        bool Followed;
        QString Said; // in the status bar; empty: what it said before stays
    } cases[] = {
        {"no key log", "", false, QString()},
        {"a key log the browser has begun", present, true, QString()},
        {"a key log not written yet", missing, true, notThere + QString::fromStdString(missing)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Form->EditKeyLog->setText(QString::fromStdString(c.KeyLog));
        const QString before = Form->PanelText(TStatusPanel::Event);
        std::unique_ptr<TEngine> engine = Form->NewEngine();
        EXPECT_EQ(engine->Tls().FollowsKeyLogFile(), c.Followed);
        EXPECT_EQ(engine->Tls().Enabled(), c.Followed) << "TLS is decrypted only with a key log";
        EXPECT_EQ(engine->Tls().Lingers, c.Followed) << "a live run waits for keys written late";
        EXPECT_EQ(Form->PanelText(TStatusPanel::Event), c.Said.isEmpty() ? before : c.Said);
    }

    // The key log that was not there is read once the browser writes it.
    Form->EditKeyLog->setText(QString::fromStdString(missing));
    std::unique_ptr<TEngine> engine = Form->NewEngine();
    EXPECT_EQ(engine->Tls().Keys().Counts().Secrets, 0u);
    WriteWholeFile(missing, ReadWholeFile(std::string(KESTRUP_TEST_DATA) + "/tls/tls13-aes128.keys"));
    engine->Housekeep();
    EXPECT_GT(engine->Tls().Keys().Counts().Secrets, 0u);
    // A change of the field is for the next run: the engine made keeps its key log.
    Form->EditKeyLog->clear();
    EXPECT_TRUE(engine->Tls().FollowsKeyLogFile());
    EXPECT_FALSE(Form->NewEngine()->Tls().FollowsKeyLogFile());
}

TEST_F(TFormTest, KeyLogButton)
{
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    Form->SetDownloadsShown(true);
    // A line of the capture options, whole within them, with its picker beside it.
    EXPECT_TRUE(Form->EditKeyLog->isVisible());
    EXPECT_TRUE(Form->GroupBoxOptions->isAncestorOf(Form->EditKeyLog));
    const QRect inside = Form->GroupBoxOptions->contentsRect();
    for (QWidget* part : {static_cast<QWidget*>(Form->EditKeyLog), static_cast<QWidget*>(Form->SpeedButtonKeyLog)})
        EXPECT_TRUE(inside.contains(part->geometry())) << part->objectName().toStdString();
    EXPECT_TRUE(Form->EditKeyLog->toolTip().contains(QStringLiteral("next Start")));

    std::vector<std::pair<QString, QString>> calls; // caption, start
    Form->PickKeyLog = [&](const QString& caption, const QString& start) {
        calls.emplace_back(caption, start);
        return PickerAnswer;
    };
    const struct {
        const char* Text;
        const char* Answer;
        const char* Result;
    } cases[] = {
        {"", "/home/me/keys.log", "/home/me/keys.log"},
        {"/home/me/keys.log", "/tmp/other.log", "/tmp/other.log"},
        {"/home/me/keys.log", "", "/home/me/keys.log"}, // cancelled: kept
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Text) + " -> " + c.Answer);
        calls.clear();
        Form->EditKeyLog->setText(QString::fromUtf8(c.Text));
        PickerAnswer = QString::fromUtf8(c.Answer);
        Form->SpeedButtonKeyLog->click();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].first, QStringLiteral("Choose the TLS key log the browser writes (SSLKEYLOGFILE)"));
        EXPECT_EQ(calls[0].second, QString::fromUtf8(c.Text)) << "the picker starts at the field's file";
        EXPECT_EQ(Form->EditKeyLog->text(), QString::fromUtf8(c.Result));
    }
    EXPECT_TRUE(PickerCalls.empty()) << "not the folder picker";
}

// End to end through the window: a real download on lo lands in the folder.
class TFormCaptureTest : public TFormTest {
protected:
    void SetUp() override
    {
        if (!RunningAsRoot())
            GTEST_SKIP() << "capturing on lo needs root";
        TFormTest::SetUp();
        Www = Dir + "/www";
        Out = Dir + "/out";
        Cwd = Dir + "/cwd";
        fs::create_directories(Www);
        fs::create_directories(Out);
        fs::create_directories(Cwd);
        Before = fs::current_path();
        fs::current_path(Cwd); // the raw logs go to the current directory
        Server = std::make_unique<TTestHttpServer>(Www);
        CaptureOnlyPort(Server->Port());
    }
    void TearDown() override
    {
        Server.reset();
        if (!Before.empty())
            fs::current_path(Before);
        TFormTest::TearDown();
    }

    // Other tests may download over lo at the same time: the run sees this test's server alone.
    void CaptureOnlyPort(int port) { Form->EditFilter->setText(QString::fromStdString(ServerPortsFilter({port}))); }

    std::string Serve(const std::string& name, size_t size, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::string data(size, '\0');
        for (char& ch : data)
            ch = static_cast<char>(rng());
        WriteWholeFile(Www + "/" + name, data);
        return data;
    }

    int Curl(const std::string& path)
    {
        return RunCommand({"curl", "-s", "--http1.1", "--max-time", "60", "-o", "/dev/null", Server->Url(path)});
    }

    // The saved file whose name ends in name, once it holds size bytes.
    std::string WaitForSaved(const std::string& name, size_t size)
    {
        std::string found;
        WaitUntil([&] {
            for (const auto& entry : fs::recursive_directory_iterator(Out)) {
                const std::string p = entry.path().string();
                if (entry.is_regular_file() && p.size() >= name.size() &&
                    p.compare(p.size() - name.size(), name.size(), name) == 0 && entry.file_size() == size) {
                    found = p;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::string Www, Out, Cwd;
    fs::path Before;
    std::unique_ptr<TTestHttpServer> Server;
};

TEST_F(TFormCaptureTest, DownloadStopStartAgainExit)
{
    const std::string first = Serve("first.bin", 1 << 20, 1);
    const std::string second = Serve("second.bin", (1 << 20) + 12345, 2);

    Form->ComboBoxInterface->setEditText(QStringLiteral("lo"));
    Form->EditFolder->setText(QString::fromStdString(Out));
    Form->CheckBoxFolders->setChecked(false);
    Form->CheckBoxLog->setChecked(true);
    Form->BitBtnStartClick();
    ASSERT_TRUE(Messages.empty()) << Messages[0].Text.toStdString();
    EXPECT_FALSE(Form->BitBtnStart->isEnabled());
    EXPECT_EQ(Form->PanelText(TStatusPanel::Event), QStringLiteral("sniffing started"));
    EXPECT_EQ(Form->TrayPicture(), TTrayPicture::Running);
    TSniffThread* firstRun = Form->Sniffer();
    ASSERT_NE(firstRun, nullptr);

    ASSERT_EQ(Curl("/first.bin"), 0);
    const std::string saved = WaitForSaved("first.bin", first.size());
    ASSERT_FALSE(saved.empty()) << "no file saved";
    EXPECT_EQ(fs::path(saved).parent_path(), fs::path(Out)) << "subfolders off: flat in the folder";
    EXPECT_TRUE(ReadWholeFile(saved) == first) << "the saved file differs from the served one";
    EXPECT_TRUE(WaitUntil([&] { return Form->PanelText(TStatusPanel::Event) == QString::fromStdString(saved); }))
        << Form->PanelText(TStatusPanel::Event).toStdString();
    EXPECT_TRUE(WaitUntil([&] {
        const QString p = Form->PanelText(TStatusPanel::Ports);
        bool number = false;
        return p.startsWith(QStringLiteral("Ports:")) && (p.mid(6).toInt(&number), number);
    })) << Form->PanelText(TStatusPanel::Ports).toStdString();

    // Stop twice: the second request goes to a run that is ending or ended, harmlessly.
    Form->BitBtn3Click();
    EXPECT_TRUE(Form->BitBtnStart->isEnabled());
    EXPECT_EQ(Form->PanelText(TStatusPanel::Event), QStringLiteral("stopped"));
    EXPECT_EQ(Form->TrayPicture(), TTrayPicture::Stopped);
    Form->BitBtn3Click();
    EXPECT_EQ(Form->Sniffer(), firstRun);

    // Start again at once, while the first run may still be ending; subfolders on now.
    Form->CheckBoxFolders->setChecked(true);
    Form->BitBtnStartClick();
    ASSERT_TRUE(Messages.empty());
    ASSERT_NE(Form->Sniffer(), firstRun);
    EXPECT_EQ(Form->TrayPicture(), TTrayPicture::Running);
    ASSERT_EQ(Curl("/second.bin"), 0);
    const std::string saved2 = WaitForSaved("second.bin", second.size());
    ASSERT_FALSE(saved2.empty()) << "the second run saved nothing";
    EXPECT_NE(fs::path(saved2).parent_path(), fs::path(Out)) << "subfolders on: under the host's folder";
    EXPECT_TRUE(ReadWholeFile(saved2) == second);
    EXPECT_TRUE(ReadWholeFile(saved) == first) << "the first file is untouched";

    // Each run wrote its own log.
    EXPECT_TRUE(WaitUntil([&] { return firstRun->Finished(); }));
    const std::string log1 = Cwd + "/Kestrup1.log";
    const std::string log2 = Cwd + "/Kestrup2.log";
    ASSERT_TRUE(fs::exists(log1));
    ASSERT_TRUE(fs::exists(log2));
    EXPECT_GT(fs::file_size(log1), first.size());
    EXPECT_TRUE(WaitUntil([&] { return fs::file_size(log2) > second.size(); }));

    // Exit with the second run active: it is stopped and waited for.
    Form->Exit1Click();
    EXPECT_EQ(Form->RunCount(), 0u);
    EXPECT_EQ(Form->Sniffer(), nullptr);
    EXPECT_FALSE(Form->TrayIcon->isVisible());
    EXPECT_FALSE(Form->isVisible());
    const auto logSize = fs::file_size(log2);
    RunCommand({"curl", "-s", "--max-time", "5", "-o", "/dev/null", Server->Url("/first.bin")});
    QTest::qWait(200);
    EXPECT_EQ(fs::file_size(log2), logSize) << "nothing captures after Exit";
}

// The capture filter comes from its field at each Start, the field from Kestrup.ini: one
// that does not compile is named before anything runs; a good one keeps other traffic out.
TEST_F(TFormCaptureTest, CaptureFilterFromTheSettingsFile)
{
    const std::string data = Serve("wanted.bin", 300000, 3);
    TTestHttpServer other(Www);
    Form->ComboBoxInterface->setEditText(QStringLiteral("lo"));
    Form->EditFolder->setText(QString::fromStdString(Out));
    Form->CheckBoxFolders->setChecked(true);

    Form->SaveSettings();
    WriteProfileString(Form->SettingsFileName, "Interface", "Filter", "port eighty");
    Form->LoadSettings();
    EXPECT_EQ(Form->EditFilter->text(), QStringLiteral("port eighty"));
    Form->BitBtnStartClick();
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_TRUE(Messages[0].Text.startsWith(QStringLiteral("The capture filter \"port eighty\""))) << Messages[0].Text.toStdString();
    EXPECT_EQ(Messages[0].Title, QStringLiteral("Error"));
    EXPECT_TRUE(Form->BitBtnStart->isEnabled());
    EXPECT_EQ(Form->Sniffer(), nullptr) << "no run starts";
    Messages.clear();

    Form->EditFilter->setText(QStringLiteral("tcp port ") + QString::number(other.Port()));
    Form->BitBtnStartClick();
    ASSERT_TRUE(Messages.empty()) << Messages[0].Text.toStdString();
    EXPECT_EQ(GetProfileString(Form->SettingsFileName, "Interface", "Filter", ""), "tcp port " + std::to_string(other.Port()));
    ASSERT_EQ(Curl("/wanted.bin"), 0);
    ASSERT_EQ(RunCommand({"curl", "-s", "--http1.1", "--max-time", "60", "-o", "/dev/null", other.Url("/wanted.bin")}), 0);
    EXPECT_FALSE(WaitForSaved("wanted.bin", data.size()).empty()) << "the filtered port's download is saved";
    Form->BitBtn3Click();
    EXPECT_TRUE(WaitUntil([&] { return Form->Sniffer()->Finished(); }));
    EXPECT_EQ(Form->Sniffer()->Engine().Table().ConnectionsOpened, 1u) << "only the filtered port's connection";
}

TEST_F(TFormCaptureTest, CloseButtonWaitsForTheRun)
{
    Form->ComboBoxInterface->setEditText(QStringLiteral("lo"));
    Form->EditFolder->setText(QString::fromStdString(Out));
    Form->show();
    Form->BitBtnStartClick();
    ASSERT_NE(Form->Sniffer(), nullptr);
    bool closed = false;
    QObject::connect(Form.get(), &TForm1::Closed, [&] { closed = true; });
    EXPECT_TRUE(Form->close());
    EXPECT_TRUE(closed);
    EXPECT_EQ(Form->RunCount(), 0u) << "every run has ended before the program may release the library";
}

TEST_F(TFormCaptureTest, LocalhostOverIPv6AndIPv4)
{
    // "localhost" reaches a server on both loopback addresses over either family.
    Server = std::make_unique<TTestHttpServer>(Www, true);
    CaptureOnlyPort(Server->Port());
    // Names of their own: the folder is "localhost" whatever the port, and other live tests
    // may download over lo at the same time.
    const std::string six = Serve("form-six.bin", (1 << 20) + 6, 6);
    const std::string four = Serve("form-four.bin", (1 << 20) + 4, 4);
    Form->ComboBoxInterface->setEditText(QStringLiteral("lo"));
    Form->EditFolder->setText(QString::fromStdString(Out));
    Form->CheckBoxFolders->setChecked(true);
    Form->BitBtnStartClick();
    ASSERT_TRUE(Messages.empty()) << Messages[0].Text.toStdString();
    const std::string base = "http://localhost:" + std::to_string(Server->Port());
    for (const char* family : {"-6", "-4"})
        ASSERT_EQ(RunCommand({"curl", family, "-s", "--http1.1", "--max-time", "60", "-o", "/dev/null",
                              base + "/" + (family[1] == '6' ? "form-six.bin" : "form-four.bin")}),
                  0)
            << family;
    for (const auto& [name, data] : {std::pair{"form-six.bin", &six}, std::pair{"form-four.bin", &four}}) {
        const std::string saved = WaitForSaved(name, data->size());
        ASSERT_FALSE(saved.empty()) << name << " not saved";
        EXPECT_EQ(saved, Out + "/localhost/" + name);
        EXPECT_TRUE(ReadWholeFile(saved) == *data) << name << " byte for byte";
    }
    Form->BitBtn3Click();
}

TEST_F(TFormCaptureTest, FullSpeedDownloadsAndTheDropCount)
{
    TScratchDir served("form-fullspeed-served");
    const TFullSpeedFiles files(served.Path);
    TPlainHttpServer server(served.Path);
    CaptureOnlyPort(server.Port());
    const std::string saved = Out + "/127.0.0.1/";
    auto savedWhole = [&](const std::string& name, size_t size) {
        return WaitUntil([&] { return FileExists(saved + name) && FileSizeOf(saved + name) == int64_t(size); }, 60000);
    };
    auto* drops = Form->findChild<QLabel*>(QStringLiteral("KernelDrops"));
    ASSERT_NE(drops, nullptr);

    Form->ComboBoxInterface->setEditText(QStringLiteral("lo"));
    Form->EditFolder->setText(QString::fromStdString(Out));
    Form->CheckBoxFolders->setChecked(true);
    Form->show();
    Form->BitBtnStartClick();
    ASSERT_TRUE(Messages.empty()) << Messages[0].Text.toStdString();
    ASSERT_EQ(CurlDownload({server.Url("/big.bin")}, false), 0);
    // The twenty come once the big one is on disk: each burst alone is what the buffer must hold.
    EXPECT_TRUE(savedWhole("big.bin", TFullSpeedFiles::BigSize));
    std::vector<std::string> urls;
    for (const std::string& name : files.PartNames)
        urls.push_back(server.Url("/" + name));
    ASSERT_EQ(CurlDownload(urls, true), 0);
    for (const std::string& name : files.PartNames)
        EXPECT_TRUE(savedWhole(name, TFullSpeedFiles::PartSize)) << name;
    EXPECT_TRUE(SameFileContents(served.Path + "/big.bin", saved + "big.bin"));
    for (const std::string& name : files.PartNames)
        EXPECT_TRUE(SameFileContents(served.Path + "/" + name, saved + name)) << name;
    EXPECT_EQ(Form->Sniffer()->Counters().KernelDrops, 0u);
    QTest::qWait(600);
    EXPECT_TRUE(drops->isHidden()) << "no drop count while nothing was dropped";

    // A buffer of 1 MiB from the settings file cannot hold the burst: the count shows, beside
    // the status texts rather than in their place.
    Form->BitBtn3Click();
    WriteProfileString(Form->SettingsFileName, "Interface", "BufferMiB", "1");
    Form->BitBtnStartClick();
    ASSERT_TRUE(Messages.empty()) << Messages[0].Text.toStdString();
    CurlDownload({server.Url("/big.bin")}, false);
    EXPECT_TRUE(WaitUntil([&] { return !drops->isHidden(); })) << "no drop count shown";
    const uint64_t dropped = Form->Sniffer()->Counters().KernelDrops;
    EXPECT_GT(dropped, 0u);
    EXPECT_TRUE(drops->text().startsWith(QStringLiteral("Dropped: "))) << drops->text().toStdString();
    EXPECT_TRUE(Form->PanelText(TStatusPanel::Ports).startsWith(QStringLiteral("Ports:"))) << Form->PanelText(TStatusPanel::Ports).toStdString();
    EXPECT_FALSE(Form->PanelText(TStatusPanel::Event).contains(QStringLiteral("Dropped"))) << Form->PanelText(TStatusPanel::Event).toStdString();
    Form->BitBtn3Click();
    // The download that lost frames never completed: when the run ends it is counted beside
    // the drops.
    auto* incomplete = Form->findChild<QLabel*>(QStringLiteral("IncompleteDownloads"));
    ASSERT_NE(incomplete, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return !incomplete->isHidden(); })) << "no incomplete count shown";
    EXPECT_TRUE(incomplete->text().startsWith(QStringLiteral("Incomplete: "))) << incomplete->text().toStdString();
    EXPECT_GE(Form->Sniffer()->Engine().Http().Reports.IncompleteDownloads, 1u);

    // The line above the downloads list sums the run up as its counters have it.
    ASSERT_TRUE(WaitUntil([&] { return Form->Sniffer()->Finished(); }));
    Form->ShowRunLosses();
    const TRunFigures figures = Form->RunFigures();
    EXPECT_TRUE(figures.KernelDropsKnown);
    EXPECT_EQ(figures.KernelDrops, Form->Sniffer()->Counters().KernelDrops.load());
    EXPECT_EQ(figures.Incomplete, Form->Sniffer()->Engine().Http().Reports.IncompleteDownloads.load());
    const QString line = Form->DownloadsView->LabelSummary->text();
    EXPECT_TRUE(line.contains(QStringLiteral("; %1 incomplete;").arg(figures.Incomplete))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("; %1 kernel drop").arg(figures.KernelDrops))) << line.toStdString();
    EXPECT_EQ(line, SummaryText(figures));
}

// On a real X server (run under Xvfb by CTest): the window stays out of the taskbar,
// visible or after minimising and showing again.
QString XProp(WId window, const char* property)
{
    QProcess p;
    p.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window), QString::fromLatin1(property)});
    p.waitForFinished(10000);
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

QString MapState(WId window)
{
    QProcess p;
    p.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)});
    p.waitForFinished(10000);
    for (const QString& line : QString::fromLocal8Bit(p.readAllStandardOutput()).split('\n'))
        if (line.contains(QStringLiteral("Map State:")))
            return line.section(':', 1).trimmed();
    return {};
}

// The window manager's record of the window: "Normal", "Iconic" (minimised, with its
// taskbar entry) or "Withdrawn" (hidden).
QString WmState(WId window)
{
    const QString text = XProp(window, "WM_STATE");
    const int at = text.indexOf(QStringLiteral("window state: "));
    return at < 0 ? QStringLiteral("Withdrawn") : text.mid(at + 14).section('\n', 0, 0).trimmed();
}

// A classic (XEmbed) tray on the X server, for as long as the object lives.
class TTrayHost {
public:
    TTrayHost()
    {
        FProcess.start(QStringLiteral(KESTRUP_TRAY_HOST), {QStringLiteral("--SetDockType"), QStringLiteral("true")});
        FStarted = FProcess.waitForStarted(10000) &&
                   QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000);
    }
    ~TTrayHost() { Stop(); }
    bool Started() const { return FStarted; }
    void Stop()
    {
        if (FProcess.state() == QProcess::NotRunning)
            return;
        FProcess.terminate();
        FProcess.waitForFinished(10000);
        (void)QTest::qWaitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 10000);
    }

private:
    QProcess FProcess;
    bool FStarted = false;
};

bool HaveX11()
{
    return QGuiApplication::platformName() == QStringLiteral("xcb");
}

TEST(X11, SkipTaskbarAndMinimise)
{
    if (!HaveX11())
        GTEST_SKIP() << "needs an X server";
    TTrayHost tray;
    ASSERT_TRUE(tray.Started()) << "no tray host (" << KESTRUP_TRAY_HOST << ")";
    TForm1 form;
    form.SettingsFileName = "/proc/kestrup-test/Kestrup.ini";
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const WId id = form.winId();
    const QPoint place = form.pos();

    const QString shown = XProp(id, "_NET_WM_STATE");
    std::printf("visible:   %s\n           Map State: %s\n", qPrintable(shown), qPrintable(MapState(id)));
    EXPECT_TRUE(shown.contains(QStringLiteral("_NET_WM_STATE_SKIP_TASKBAR"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("_NET_WM_STATE_ABOVE"))) << shown.toStdString();
    EXPECT_EQ(MapState(id), QStringLiteral("IsViewable"));
    const QString hints = XProp(id, "WM_NORMAL_HINTS");
    EXPECT_TRUE(hints.contains(QStringLiteral("minimum size: 305 by 210"))) << hints.toStdString();
    EXPECT_TRUE(hints.contains(QStringLiteral("maximum size: 305 by 210"))) << hints.toStdString();

    form.showMinimized();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !form.isVisible(); }, 5000));
    QTest::qWait(200); // the X server sees the unmap
    std::printf("minimised: Map State: %s\n", qPrintable(MapState(id)));
    EXPECT_EQ(MapState(id), QStringLiteral("IsUnMapped"));
    // A window manager drops the state of a withdrawn window; showing again sets it anew.
    QProcess::execute(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(id), QStringLiteral("-remove"),
                                                 QStringLiteral("_NET_WM_STATE")});
    ASSERT_FALSE(XProp(id, "_NET_WM_STATE").contains(QStringLiteral("SKIP_TASKBAR")));

    form.Show1Click();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const QString again = XProp(id, "_NET_WM_STATE");
    std::printf("restored:  %s\n           Map State: %s\n", qPrintable(again), qPrintable(MapState(id)));
    EXPECT_TRUE(again.contains(QStringLiteral("_NET_WM_STATE_SKIP_TASKBAR"))) << again.toStdString();
    EXPECT_EQ(MapState(id), QStringLiteral("IsViewable"));
    EXPECT_EQ(form.pos(), place);
}

TEST(X11Desktop, MinimiseWithoutATray)
{
    if (!HaveX11())
        GTEST_SKIP() << "needs an X server";
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "this test needs a desktop without a tray";
    TForm1 form;
    form.SettingsFileName = "/proc/kestrup-test/Kestrup.ini";
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const WId id = form.winId();
    const QPoint place = form.pos();
    EXPECT_FALSE(XProp(id, "_NET_WM_STATE").contains(QStringLiteral("SKIP_TASKBAR"))) << "a taskbar entry";

    // Minimised, never withdrawn: the taskbar entry brings it back.
    form.showMinimized();
    QTest::qWait(300);
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.isMinimized());
    // The window manager records the state in its own time: on a loaded machine later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return WmState(id) == QStringLiteral("Iconic"); }, 5000))
        << WmState(id).toStdString();
    EXPECT_FALSE(XProp(id, "_NET_WM_STATE").contains(QStringLiteral("SKIP_TASKBAR")));

    form.Show1Click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return MapState(id) == QStringLiteral("IsViewable"); }, 5000));
    EXPECT_FALSE(form.isMinimized());
    EXPECT_EQ(WmState(id), QStringLiteral("Normal"));
    EXPECT_EQ(form.pos(), place);
}

TEST(X11Desktop, TrayHostGoingAwayGivesTheWindowBack)
{
    if (!HaveX11())
        GTEST_SKIP() << "needs an X server";
    TTrayHost tray;
    ASSERT_TRUE(tray.Started()) << "no tray host (" << KESTRUP_TRAY_HOST << ")";
    TForm1 form;
    form.SettingsFileName = "/proc/kestrup-test/Kestrup.ini";
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const WId id = form.winId();
    form.showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.isVisible(); }, 5000)) << "hidden in the tray";

    tray.Stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.isVisible(); }, 5000)) << "the window stayed hidden";
    EXPECT_TRUE(form.isMinimized());
    QTest::qWait(300);
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return WmState(id) == QStringLiteral("Iconic"); }, 5000))
        << WmState(id).toStdString();
    const QString state = XProp(id, "_NET_WM_STATE");
    EXPECT_FALSE(state.contains(QStringLiteral("SKIP_TASKBAR"))) << state.toStdString();
}

// A StatusNotifier tray (KDE Plasma, GNOME's AppIndicator): a stand-in host on a private
// session bus reads the icon's menu over D-Bus and clicks it. Run by CTest on its own,
// because the toolkit looks for such a tray once, when the first icon is created.
class TStatusNotifierHost {
public:
    TStatusNotifierHost()
    {
        FWatcher.start(QStringLiteral(KESTRUP_SYSTEM_PYTHON), {QStringLiteral(KESTRUP_SNI_HOST), QStringLiteral("watch")});
        FReady = QTest::qWaitFor([&] { return Output().contains(QStringLiteral("ready\n")); }, 20000);
    }
    ~TStatusNotifierHost() { Stop(); }
    bool Ready() const { return FReady; }
    void Stop()
    {
        FWatcher.terminate();
        FWatcher.waitForFinished(10000);
    }
    QString Output()
    {
        FOutput += QString::fromUtf8(FWatcher.readAllStandardOutput());
        return FOutput;
    }
    // "SERVICE PATH" of the first icon that registered, once one has.
    QStringList WaitForItem()
    {
        QStringList item;
        (void)QTest::qWaitFor(
            [&] {
                for (const QString& line : Output().split('\n'))
                    if (line.startsWith(QStringLiteral("item ")))
                        item = line.mid(5).split(' ');
                return item.size() == 2;
            },
            20000);
        return item;
    }
    // One request to the icon; the event loop runs meanwhile, so the window can answer.
    static QString Ask(const QStringList& args, int* exitCode = nullptr)
    {
        QProcess p;
        p.start(QStringLiteral(KESTRUP_SYSTEM_PYTHON), QStringList{QStringLiteral(KESTRUP_SNI_HOST)} + args);
        (void)QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 30000);
        if (exitCode)
            *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return QString::fromUtf8(p.readAllStandardOutput()) + QString::fromUtf8(p.readAllStandardError());
    }

private:
    QProcess FWatcher;
    QString FOutput;
    bool FReady = false;
};

TEST(StatusNotifier, MenuOverDBus)
{
    if (!HaveX11() || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || !*KESTRUP_SNI_HOST)
        GTEST_SKIP() << "needs an X server, a private session bus and python3-dbus";
    TStatusNotifierHost host;
    ASSERT_TRUE(host.Ready()) << host.Output().toStdString();

    TForm1 form;
    form.SettingsFileName = "/proc/kestrup-test/Kestrup.ini";
    bool closed = false;
    QObject::connect(&form, &TForm1::Closed, [&] { closed = true; });
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const QStringList item = host.WaitForItem();
    ASSERT_EQ(item.size(), 2) << "the icon never registered: " << host.Output().toStdString();
    EXPECT_TRUE(form.TrayShown());

    // The tray reads the menu from the program: Show, then Exit.
    int code = 0;
    const QString menu = TStatusNotifierHost::Ask({QStringLiteral("menu"), item[0], item[1]}, &code);
    ASSERT_EQ(code, 0) << menu.toStdString();
    QStringList labels;
    for (const QJsonValue& v : QJsonDocument::fromJson(menu.toUtf8()).object().value(QStringLiteral("items")).toArray())
        labels << v.toObject().value(QStringLiteral("label")).toString();
    EXPECT_EQ(labels, (QStringList{QStringLiteral("Show"), QStringLiteral("Exit")})) << menu.toStdString();

    // Minimised into the tray; a left click on the icon brings the window back.
    form.showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.isVisible(); }, 5000));
    const QString activated = TStatusNotifierHost::Ask({QStringLiteral("activate"), item[0], item[1]}, &code);
    EXPECT_EQ(code, 0) << activated.toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.isVisible() && !form.isMinimized(); }, 5000));

    // ... and so does "Show" in the tray's menu.
    form.showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.isVisible(); }, 5000));
    const QString shown = TStatusNotifierHost::Ask({QStringLiteral("click"), item[0], item[1], QStringLiteral("Show")}, &code);
    EXPECT_EQ(code, 0) << shown.toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.isVisible() && !form.isMinimized(); }, 5000));

    // The tray goes away while the window is hidden in it: the window comes back minimised.
    form.showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.isVisible(); }, 5000));
    host.Stop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.isVisible(); }, 5000)) << "the window stayed hidden";
    EXPECT_TRUE(form.isMinimized());

    // "Exit" in the menu ends the program.
    const QString exited = TStatusNotifierHost::Ask({QStringLiteral("click"), item[0], item[1], QStringLiteral("Exit")}, &code);
    EXPECT_EQ(code, 0) << exited.toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed; }, 5000));
    EXPECT_FALSE(form.isVisible());
}

} // namespace
