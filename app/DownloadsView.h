#pragma once
// The downloads list under the window's form: the latest run's summary line, a filter box,
// a choice of host, a table of every row and a grid of the pictures among them, the details
// of the row chosen, opening a row with the desktop's default application or the output
// folder with the file manager, rows dragged out as file URLs, and a context menu with
// Open, Show in folder, Copy URL and Copy SHA-256.
#include <cstdint>
#include <functional>

#include <QString>
#include <QWidget>

class QAbstractItemView;
class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QModelIndex;
class QSplitter;
class QStackedWidget;
class QTableView;
class QToolButton;
class QUrl;
class TDownloadDetails;
class TDownloadsFilter;
class TDownloadsModel;
class TPicturesFilter;

class TDownloadsView : public QWidget {
    Q_OBJECT
public:
    explicit TDownloadsView(QWidget* parent = nullptr);

    TDownloadsModel* Model;
    TDownloadsFilter* Filter;
    TPicturesFilter* Pictures; // what the grid shows, over Filter
    QLabel* LabelSummary;
    QLineEdit* EditDownloadsFilter;
    QComboBox* ComboBoxHosts;
    QToolButton* SpeedButtonOpenFolder;
    QToolButton* SpeedButtonTable;
    QToolButton* SpeedButtonPictures;
    QSplitter* SplitterDownloads;
    QStackedWidget* PageDownloads;
    QTableView* TableDownloads;
    QListView* GridDownloads;
    TDownloadDetails* Details;
    QMenu* PopupMenuDownloads;
    QAction* Open1;
    QAction* ShowInFolder1;
    QAction* CopyUrl1;
    QAction* CopySha2561;

    // Replaceable for tests: hands a file or folder to the desktop's default application.
    std::function<bool(const QUrl& url)> OpenUrl;
    // The output folder as the window reads it now ("" is the current folder).
    std::function<QString()> OutputFolder;
    // Replaceable: a message box with a single OK button.
    std::function<void(const QString& text, const QString& title)> ShowMessage;
    // The user switched between the table and the grid.
    std::function<void()> OnViewModeChange;
    // The user sorted the list by another column or turned its order.
    std::function<void()> OnSortChange;

    bool GridMode() const;
    void SetGridMode(bool grid);
    QAbstractItemView* CurrentView() const;

    // The column the list is sorted by, and which way; the time column falling by default.
    int SortColumn() const;
    Qt::SortOrder SortOrder() const;
    void SetSort(int column, Qt::SortOrder order);

    // The row of the model an index of either view stands for; -1 for none.
    int SourceRow(const QModelIndex& viewIndex) const;
    // The row under the current item of the view shown; -1 for none.
    int CurrentRow() const;

    void SetSummary(const QString& text);
    void EditDownloadsFilterChange(const QString& text);
    void ComboBoxHostsChange(int entry);
    void SpeedButtonOpenFolderClick();
    void DownloadsActivated(const QModelIndex& index);
    void DownloadsContextPopup(QAbstractItemView* view, const QPoint& pos);
    void Open1Click();
    void ShowInFolder1Click();
    void CopyUrl1Click();
    void CopySha2561Click();

    // Opens the saved file of a row with the desktop's default application, after making
    // sure it is still the file saved below the output folder and no program.
    void OpenRow(int row);
    void ShowRowInFolder(int row);

private:
    void CreateToolbar();
    void CreateTable();
    void CreateGrid();
    void CreateLayout();
    void CreateMenu();
    void ShowCurrentDetails();
    // Rows that come or go above the first row shown do not move what the table shows:
    // the row on top is noted before and put back on top after. At the top, new rows show.
    void KeepPlace();
    void RestorePlace();
    // The saved file of a row, checked; empty with the user told why when it may not be used.
    QString CheckedPath(int row, const QString& action);
    // An index of either view as an index of Filter.
    QModelIndex FilterIndex(const QModelIndex& viewIndex) const;

    uint64_t FTopSerial = 0; // the row on top while rows come or go; 0 for none
};
