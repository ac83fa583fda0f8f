#include "platform/FileChooser.h"

#include "platform/NativePath.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTreeView>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Directory mode lists files too; with several rows selectable, the button takes them all,
// files and folders alike, instead of entering the first folder. Qt greys its own Open button
// as soon as a file is selected in this mode, so that one goes and "选择" stands in for it.
class FilesAndFoldersDialog : public QFileDialog {
public:
    FilesAndFoldersDialog()
    {
        setOption(QFileDialog::DontUseNativeDialog);
        setFileMode(QFileDialog::Directory);
        setOption(QFileDialog::ShowDirsOnly, false);
        setLabelText(QFileDialog::FileName, QStringLiteral("名称："));
        for (auto *view : findChildren<QAbstractItemView *>())
            if (qobject_cast<QListView *>(view) || qobject_cast<QTreeView *>(view))
                view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        // The type filter would only say "目录".
        for (const char *name : {"fileTypeCombo", "fileTypeLabel"})
            if (auto *w = findChild<QWidget *>(QLatin1String(name)))
                w->hide();
        if (auto *box = findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))) {
            // Hiding Qt's button is not enough: the dialog shows it again.
            box->setStandardButtons(QDialogButtonBox::Cancel);
            choose = box->addButton(QStringLiteral("选择"), QDialogButtonBox::ActionRole);
            choose->setObjectName(QStringLiteral("chooseButton"));
            choose->setDefault(true);
            connect(choose, &QPushButton::clicked, this, &FilesAndFoldersDialog::accept);
        }
    }

    void accept() override
    {
        QStringList chosen;
        for (const QString &p : selectedFiles()) {
            const QString real = NativePath::resolveLossy(p);
            if (::access(NativePath::encode(real).constData(), F_OK) == 0)
                chosen << real;
        }
        if (chosen.isEmpty())
            return;
        chosen_ = chosen;
        QDialog::accept();
    }

    QPushButton *choose = nullptr;
    QStringList chosen_;
};

// Qt's own accept tests each file through its UTF-8 decoded name and refuses a name that is
// not UTF-8; this one checks the real bytes. A single folder is entered, as Qt does.
class FilesDialog : public QFileDialog {
public:
    FilesDialog()
    {
        setOption(QFileDialog::DontUseNativeDialog);
        setFileMode(QFileDialog::ExistingFiles);
    }

    void accept() override
    {
        QStringList chosen;
        for (const QString &p : selectedFiles())
            chosen << NativePath::resolveLossy(p);
        if (chosen.size() == 1 && QFileInfo(NativePath::display(chosen.front())).isDir()
            && NativePath::display(chosen.front()) == chosen.front()) {
            setDirectory(chosen.front());
            return;
        }
        for (const QString &p : chosen) {
            struct stat st {};
            if (::stat(NativePath::encode(p).constData(), &st) != 0 || S_ISDIR(st.st_mode))
                return;
        }
        if (chosen.isEmpty())
            return;
        chosen_ = chosen;
        QDialog::accept();
    }

    QStringList chosen_;
};

} // namespace

namespace FileChooser {

QStringList filesAndFolders(const QString &title)
{
    FilesAndFoldersDialog dialog;
    dialog.setObjectName(QStringLiteral("filesAndFoldersChooser"));
    dialog.setWindowTitle(title);
    return dialog.exec() == QDialog::Accepted ? dialog.chosen_ : QStringList();
}

QStringList files(const QString &title)
{
    FilesDialog dialog;
    dialog.setObjectName(QStringLiteral("filesChooser"));
    dialog.setWindowTitle(title);
    return dialog.exec() == QDialog::Accepted ? dialog.chosen_ : QStringList();
}

} // namespace FileChooser
