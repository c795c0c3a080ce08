#include "app/DownloadsView.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/ByteText.h"
#include "app/DownloadDetails.h"
#include "app/DownloadsModel.h"
#include "app/HostsModel.h"
#include "app/SavedFile.h"
#include "app/Thumbnailer.h"

namespace {

// The state column: its words that matter come first, so it loses its end, not its middle.
class TElideRightDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        option->textElideMode = Qt::ElideRight;
    }
};

// Both views: several rows at once can be chosen and dragged out, never dropped on.
void AllowDragOut(QAbstractItemView* view)
{
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setDragEnabled(true);
    view->setDragDropMode(QAbstractItemView::DragOnly);
    view->setDefaultDropAction(Qt::CopyAction);
}

} // namespace

TDownloadsView::TDownloadsView(QWidget* parent) : QWidget(parent)
{
    OpenUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    OutputFolder = [] { return QString(); };
    ShowMessage = [this](const QString& text, const QString& title) {
        QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
        box.exec();
    };
    Model = new TDownloadsModel(this);
    Filter = new TDownloadsFilter(this);
    // The place is noted before the filter takes a change of the rows (it takes rows that
    // leave as they are about to) and put back once, after it has taken all of it: connected
    // before and after the filter.
    connect(Model, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] { KeepPlace(); });
    connect(Model, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this] { KeepPlace(); });
    connect(Model, &QAbstractItemModel::layoutAboutToBeChanged, this, [this] { KeepPlace(); });
    Filter->setSourceModel(Model);
    connect(Model, &QAbstractItemModel::rowsInserted, this, [this] { RestorePlace(); });
    connect(Model, &QAbstractItemModel::rowsRemoved, this, [this] { RestorePlace(); });
    connect(Model, &QAbstractItemModel::layoutChanged, this, [this] { RestorePlace(); });
    Pictures = new TPicturesFilter(this);
    Pictures->setSourceModel(Filter);
    CreateToolbar();
    CreateTable();
    CreateGrid();
    CreateLayout();
    CreateMenu();
}

void TDownloadsView::CreateToolbar()
{
    LabelSummary = new QLabel(QStringLiteral("No capture yet."), this);
    LabelSummary->setObjectName(QStringLiteral("LabelSummary"));
    LabelSummary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    LabelSummary->setToolTip(QStringLiteral("What the latest capture run saved and lost, as the capture counts it; "
                                            "the list keeps only its newest rows."));

    EditDownloadsFilter = new QLineEdit(this);
    EditDownloadsFilter->setObjectName(QStringLiteral("EditDownloadsFilter"));
    EditDownloadsFilter->setPlaceholderText(QStringLiteral("Filter by host, name or type"));
    EditDownloadsFilter->setClearButtonEnabled(true);
    connect(EditDownloadsFilter, &QLineEdit::textChanged, this,
            [this](const QString& text) { EditDownloadsFilterChange(text); });

    ComboBoxHosts = new QComboBox(this);
    ComboBoxHosts->setObjectName(QStringLiteral("ComboBoxHosts"));
    ComboBoxHosts->setModel(Model->Hosts());
    ComboBoxHosts->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    ComboBoxHosts->setMinimumContentsLength(22);
    ComboBoxHosts->setToolTip(QStringLiteral("Only the files of one host; each with its count of files and bytes"));
    connect(ComboBoxHosts, &QComboBox::currentIndexChanged, this, [this](int entry) { ComboBoxHostsChange(entry); });
    // A host whose last row left the list: the choice goes back to every host.
    connect(Model->Hosts(), &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex&, int first, int last) {
                if (ComboBoxHosts->currentIndex() >= first && ComboBoxHosts->currentIndex() <= last)
                    ComboBoxHosts->setCurrentIndex(0);
            });

    SpeedButtonOpenFolder = new QToolButton(this);
    SpeedButtonOpenFolder->setObjectName(QStringLiteral("SpeedButtonOpenFolder"));
    SpeedButtonOpenFolder->setText(QStringLiteral("Open folder"));
    SpeedButtonOpenFolder->setToolTip(QStringLiteral("The output folder in the file manager"));
    connect(SpeedButtonOpenFolder, &QToolButton::clicked, this, [this] { SpeedButtonOpenFolderClick(); });

    SpeedButtonTable = new QToolButton(this);
    SpeedButtonTable->setText(QStringLiteral("Table"));
    SpeedButtonTable->setCheckable(true);
    SpeedButtonTable->setChecked(true);
    SpeedButtonPictures = new QToolButton(this);
    SpeedButtonPictures->setText(QStringLiteral("Pictures"));
    SpeedButtonPictures->setCheckable(true);
    auto* modes = new QButtonGroup(this);
    modes->addButton(SpeedButtonTable);
    modes->addButton(SpeedButtonPictures);
    // Only the user's clicks count as a change of mode: one set from the settings is none.
    for (QToolButton* button : {SpeedButtonTable, SpeedButtonPictures})
        connect(button, &QToolButton::clicked, this, [this, button] {
            SetGridMode(button == SpeedButtonPictures);
            if (OnViewModeChange)
                OnViewModeChange();
        });
}

void TDownloadsView::CreateTable()
{
    TableDownloads = new QTableView(this);
    TableDownloads->setObjectName(QStringLiteral("TableDownloads"));
    TableDownloads->setModel(Filter);
    TableDownloads->setSelectionBehavior(QAbstractItemView::SelectRows);
    AllowDragOut(TableDownloads);
    TableDownloads->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TableDownloads->setWordWrap(false);
    TableDownloads->setTextElideMode(Qt::ElideMiddle);
    TableDownloads->verticalHeader()->hide();
    // Fixed row heights: nothing measures twenty thousand rows.
    TableDownloads->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    TableDownloads->verticalHeader()->setDefaultSectionSize(TableDownloads->fontMetrics().height() + 6);
    TableDownloads->setIconSize(QSize(16, 16));
    QHeaderView* header = TableDownloads->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionResizeMode(TDownloadsModel::ColumnName, QHeaderView::Stretch);
    const int widths[] = {64, 120, 0, 70, 120, 150};
    for (int column = 0; column < TDownloadsModel::ColumnCount; ++column)
        if (widths[column] > 0)
            header->resizeSection(column, widths[column]);
    TableDownloads->setItemDelegateForColumn(TDownloadsModel::ColumnState, new TElideRightDelegate(TableDownloads));
    // A click on a header sorts by its column, a second one turns the order; only clicks
    // are a change to keep, not an order set from the settings.
    header->setSortIndicator(TDownloadsModel::ColumnTime, Qt::DescendingOrder);
    TableDownloads->setSortingEnabled(true);
    connect(header, &QHeaderView::sectionClicked, this, [this] {
        if (OnSortChange)
            OnSortChange();
    });
}

void TDownloadsView::CreateGrid()
{
    GridDownloads = new QListView(this);
    GridDownloads->setObjectName(QStringLiteral("GridDownloads"));
    GridDownloads->setModel(Pictures);
    GridDownloads->setModelColumn(TDownloadsModel::ColumnName);
    GridDownloads->setViewMode(QListView::IconMode);
    GridDownloads->setResizeMode(QListView::Adjust);
    GridDownloads->setMovement(QListView::Static);
    GridDownloads->setUniformItemSizes(true);
    GridDownloads->setIconSize(QSize(ThumbnailSize, ThumbnailSize));
    GridDownloads->setGridSize(QSize(ThumbnailSize + 28, ThumbnailSize + 2 * GridDownloads->fontMetrics().height()));
    GridDownloads->setTextElideMode(Qt::ElideMiddle);
    GridDownloads->setWordWrap(false);
    AllowDragOut(GridDownloads);
    GridDownloads->setEditTriggers(QAbstractItemView::NoEditTriggers);
}

void TDownloadsView::CreateLayout()
{
    PageDownloads = new QStackedWidget(this);
    PageDownloads->addWidget(TableDownloads);
    PageDownloads->addWidget(GridDownloads);
    for (QAbstractItemView* view :
         {static_cast<QAbstractItemView*>(TableDownloads), static_cast<QAbstractItemView*>(GridDownloads)}) {
        // Enter, or a double click (the desktop's activation click).
        connect(view, &QAbstractItemView::activated, this,
                [this](const QModelIndex& index) { DownloadsActivated(index); });
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(view, &QWidget::customContextMenuRequested, this,
                [this, view](const QPoint& pos) { DownloadsContextPopup(view, pos); });
        connect(view->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { ShowCurrentDetails(); });
    }
    // A row whose type a thumbnail found shows it at once.
    connect(Model, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& first, const QModelIndex& last) {
        const int current = CurrentRow();
        if (current >= first.row() && current <= last.row())
            ShowCurrentDetails();
    });

    Details = new TDownloadDetails(this);
    Details->setObjectName(QStringLiteral("Details"));
    SplitterDownloads = new QSplitter(Qt::Horizontal, this);
    SplitterDownloads->addWidget(PageDownloads);
    SplitterDownloads->addWidget(Details);
    SplitterDownloads->setStretchFactor(0, 1);
    SplitterDownloads->setSizes({520, 260});

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(0, 0, 0, 0);
    bar->addWidget(EditDownloadsFilter, 1);
    bar->addWidget(ComboBoxHosts);
    bar->addWidget(SpeedButtonOpenFolder);
    bar->addWidget(SpeedButtonTable);
    bar->addWidget(SpeedButtonPictures);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(4);
    layout->addWidget(LabelSummary);
    layout->addLayout(bar);
    layout->addWidget(SplitterDownloads, 1);
}

void TDownloadsView::CreateMenu()
{
    PopupMenuDownloads = new QMenu(this);
    Open1 = PopupMenuDownloads->addAction(QStringLiteral("Open"));
    ShowInFolder1 = PopupMenuDownloads->addAction(QStringLiteral("Show in folder"));
    PopupMenuDownloads->addSeparator();
    CopyUrl1 = PopupMenuDownloads->addAction(QStringLiteral("Copy URL"));
    CopySha2561 = PopupMenuDownloads->addAction(QStringLiteral("Copy SHA-256"));
    connect(Open1, &QAction::triggered, this, [this] { Open1Click(); });
    connect(ShowInFolder1, &QAction::triggered, this, [this] { ShowInFolder1Click(); });
    connect(CopyUrl1, &QAction::triggered, this, [this] { CopyUrl1Click(); });
    connect(CopySha2561, &QAction::triggered, this, [this] { CopySha2561Click(); });
}

bool TDownloadsView::GridMode() const
{
    return PageDownloads->currentWidget() == GridDownloads;
}

void TDownloadsView::SetGridMode(bool grid)
{
    // The current row stays current in the other view, when the other view shows it.
    const QModelIndex current = FilterIndex(CurrentView()->currentIndex());
    PageDownloads->setCurrentWidget(grid ? static_cast<QWidget*>(GridDownloads) : TableDownloads);
    if (current.isValid()) {
        const QModelIndex inFilter = Filter->index(current.row(), grid ? TDownloadsModel::ColumnName : 0);
        const QModelIndex shown = grid ? Pictures->mapFromSource(inFilter) : inFilter;
        if (shown.isValid())
            CurrentView()->setCurrentIndex(shown);
    }
    (grid ? SpeedButtonPictures : SpeedButtonTable)->setChecked(true);
    ShowCurrentDetails();
}

QAbstractItemView* TDownloadsView::CurrentView() const
{
    return GridMode() ? static_cast<QAbstractItemView*>(GridDownloads) : TableDownloads;
}

int TDownloadsView::SortColumn() const
{
    return TableDownloads->horizontalHeader()->sortIndicatorSection();
}

Qt::SortOrder TDownloadsView::SortOrder() const
{
    return TableDownloads->horizontalHeader()->sortIndicatorOrder();
}

void TDownloadsView::SetSort(int column, Qt::SortOrder order)
{
    TableDownloads->sortByColumn(column, order);
}

QModelIndex TDownloadsView::FilterIndex(const QModelIndex& viewIndex) const
{
    return viewIndex.model() == Pictures ? Pictures->mapToSource(viewIndex) : viewIndex;
}

int TDownloadsView::SourceRow(const QModelIndex& viewIndex) const
{
    if (!viewIndex.isValid())
        return -1;
    return Filter->mapToSource(FilterIndex(viewIndex)).row();
}

void TDownloadsView::ShowCurrentDetails()
{
    Details->ShowRow(*Model, CurrentRow());
}

void TDownloadsView::KeepPlace()
{
    // The table scrolls a row at a time: the bar's value is the row on top.
    const int value = TableDownloads->verticalScrollBar()->value();
    if (FTopSerial != 0 || value == 0 || value >= Filter->rowCount())
        return;
    const int top = SourceRow(Filter->index(value, 0));
    if (top >= 0)
        FTopSerial = Model->Row(top).Serial;
}

void TDownloadsView::RestorePlace()
{
    const uint64_t serial = FTopSerial;
    FTopSerial = 0;
    const int row = serial ? Model->RowOfSerial(serial) : -1;
    if (row < 0)
        return;
    const QModelIndex shown = Filter->mapFromSource(Model->index(row, 0));
    if (!shown.isValid())
        return;
    // The bar's range follows the new rows only when the table lays itself out again, later.
    QScrollBar* bar = TableDownloads->verticalScrollBar();
    bar->setMaximum(std::max(bar->maximum(), shown.row()));
    bar->setValue(shown.row());
}

void TDownloadsView::SetSummary(const QString& text)
{
    LabelSummary->setText(text);
}

void TDownloadsView::ComboBoxHostsChange(int entry)
{
    Filter->SetHost(ComboBoxHosts->itemData(entry, THostsModel::HostRole).toString());
}

void TDownloadsView::SpeedButtonOpenFolderClick()
{
    const QString text = OutputFolder();
    const QFileInfo folder(text.isEmpty() ? QStringLiteral(".") : text);
    if (!folder.isDir()) {
        ShowMessage(QStringLiteral("Cannot open the folder %1: there is none yet.").arg(text),
                    QStringLiteral("Kestrup"));
        return;
    }
    OpenUrl(QUrl::fromLocalFile(folder.absoluteFilePath()));
}

int TDownloadsView::CurrentRow() const
{
    return SourceRow(CurrentView()->currentIndex());
}

void TDownloadsView::EditDownloadsFilterChange(const QString& text)
{
    Filter->SetText(text.trimmed());
}

void TDownloadsView::DownloadsActivated(const QModelIndex& index)
{
    const int row = SourceRow(index);
    if (row >= 0)
        OpenRow(row);
}

void TDownloadsView::DownloadsContextPopup(QAbstractItemView* view, const QPoint& pos)
{
    const QModelIndex index = view->indexAt(pos);
    if (!index.isValid())
        return;
    view->setCurrentIndex(index);
    const TDownloadRow& row = Model->Row(SourceRow(index));
    Open1->setEnabled(!row.FinalPath.empty());
    ShowInFolder1->setEnabled(!row.FinalPath.empty());
    CopySha2561->setEnabled(!row.Sha256.isEmpty());
    PopupMenuDownloads->popup(view->viewport()->mapToGlobal(pos));
}

void TDownloadsView::Open1Click()
{
    const int row = CurrentRow();
    if (row >= 0)
        OpenRow(row);
}

void TDownloadsView::ShowInFolder1Click()
{
    const int row = CurrentRow();
    if (row >= 0)
        ShowRowInFolder(row);
}

void TDownloadsView::CopyUrl1Click()
{
    const int row = CurrentRow();
    if (row >= 0)
        QApplication::clipboard()->setText(Model->UrlOf(row));
}

void TDownloadsView::CopySha2561Click()
{
    const int row = CurrentRow();
    if (row >= 0 && !Model->Row(row).Sha256.isEmpty())
        QApplication::clipboard()->setText(Model->Row(row).Sha256);
}

QString TDownloadsView::CheckedPath(int row, const QString& action)
{
    std::string reason;
    const QString path = Model->CheckedFile(row, reason);
    if (path.isEmpty()) {
        const std::string& saved = Model->Row(row).FinalPath;
        ShowMessage(QStringLiteral("Cannot %1 %2: %3.")
                        .arg(action, saved.empty() ? Model->UrlOf(row) : FromBytes(saved), FromBytes(reason)),
                    QStringLiteral("Kestrup"));
    }
    return path;
}

void TDownloadsView::OpenRow(int row)
{
    const QString path = CheckedPath(row, QStringLiteral("open"));
    if (path.isEmpty())
        return;
    // What the network sent is handed to a viewer, never run: programs and scripts (by
    // their bytes or their name) and files someone made executable are refused; Show in
    // folder still reaches them.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path);
    const QMimeType byName = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    if (!DesktopMayOpen(type) || !DesktopMayOpen(byName) || QFileInfo(path).isExecutable()) {
        ShowMessage(QStringLiteral("%1 is a program or script (%2): Kestrup does not open it. "
                                   "Use Show in folder to look at it.")
                        .arg(path, type.name()),
                    QStringLiteral("Kestrup"));
        return;
    }
    if (!OpenUrl(QUrl::fromLocalFile(path)))
        ShowMessage(QStringLiteral("No application opens %1.").arg(path), QStringLiteral("Kestrup"));
}

void TDownloadsView::ShowRowInFolder(int row)
{
    const QString path = CheckedPath(row, QStringLiteral("show"));
    if (path.isEmpty())
        return;
    OpenUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}
