/*
 * Follows a text file by polling. A timer calls follow(), which looks at the file's size and
 * identity, starts over through reload() when it is no longer the file read so far, and hands the
 * new bytes to append(), which shows complete lines only. offset_, identity_ and partial_ together
 * say how far the shown file has been read, so a change to one must keep the others in step.
 */
#include "LogViewer.h"

#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

#include "Language.h"

namespace ravonel::panel {

namespace {

// How often the viewer looks at its file.
constexpr int kFollowMs = 250;
// The lines the viewer keeps; older ones go.
constexpr int kMaxLines = 50000;

struct FileState {
    bool exists = false;
    std::int64_t size = 0;
    std::uint64_t identity = 0;
};

FileState Look(const QString& path) {
    struct stat st {};
    const QByteArray name = QFile::encodeName(path);
    // A directory, a pipe or a missing path counts as no file, so follow() does not try to open
    // it.
    if (name.isEmpty() || ::stat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return {true, static_cast<std::int64_t>(st.st_size),
            (static_cast<std::uint64_t>(st.st_dev) << 40) ^ static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

LogViewer::LogViewer(const QString& path, LanguageService* languages, QWidget* parent)
    : QWidget(parent, Qt::Window), path_(path), languages_(languages) {
    setObjectName(QStringLiteral("LogViewer"));
    // A viewer left open does not keep the panel running when its window closes.
    setAttribute(Qt::WA_QuitOnClose, false);
    auto* layout = new QVBoxLayout(this);
    state_ = new QLabel(this);
    state_->setWordWrap(true);
    state_->hide();
    layout->addWidget(state_);
    view_ = new QPlainTextEdit(this);
    view_->setReadOnly(true);
    view_->setLineWrapMode(QPlainTextEdit::NoWrap);
    view_->setMaximumBlockCount(kMaxLines);
    view_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(view_);
    resize(820, 420);

    if (languages != nullptr)
        connect(languages, &LanguageService::languageChanged, this, [this] { retranslate(); });
    connect(&poll_, &QTimer::timeout, this, &LogViewer::follow);
    poll_.start(kFollowMs);
    retranslate();
    follow();
}

QString LogViewer::shownText() const {
    return view_->toPlainText();
}

void LogViewer::retranslate() {
    const QString name = QFileInfo(path_).fileName();
    setWindowTitle(languages_ ? languages_->panelText("@Panel.Log.Title").arg(name)
                              : QStringLiteral("Log file %1").arg(name));
    state_->setText(languages_ ? languages_->panelText("@Panel.Log.Missing")
                               : QStringLiteral("The log file does not exist yet; it shows "
                                                "here as soon as it is made."));
}

void LogViewer::reload() {
    view_->clear();
    offset_ = 0;
    partial_.clear();
}

void LogViewer::follow() {
    const FileState now = Look(path_);
    if (!now.exists) {
        missing_ = true;
        state_->show();
        return;
    }
    if (missing_) {
        missing_ = false;
        state_->hide();
    }
    // With 5000 bytes read and a size of now 1200, the view is emptied and all 1200 bytes are
    // read.
    if (now.identity != identity_ || now.size < offset_) {
        // Another file under the name, or the same one rewritten shorter: read it anew.
        identity_ = now.identity;
        reload();
    }
    if (now.size == offset_) return;
    QFile file(path_);
    // A failed open leaves offset_ as it is, so the next tick tries the same bytes again.
    if (!file.open(QIODevice::ReadOnly)) return;
    if (now.size - offset_ > kMaxRead) {
        // More than the viewer reads at once: show the end of the file.
        reload();
        // A new file of 20 MiB is read from 12 MiB on. The view is emptied first, since the
        // skipped bytes would leave an unmarked gap between old and new lines.
        offset_ = now.size - kMaxRead;
    }
    if (!file.seek(offset_)) return;
    const QByteArray bytes = file.read(now.size - offset_);
    // Counts what was read, not what was asked for: after a short read the next tick goes on from
    // there.
    offset_ += bytes.size();
    append(bytes);
}

void LogViewer::append(const QByteArray& bytes) {
    QByteArray data = partial_ + bytes;
    // "ab\ncd" shows ab and keeps cd until its newline comes. Cutting at a newline also keeps a
    // UTF-8 character split between two reads from being decoded in halves.
    const qsizetype end = data.lastIndexOf('\n');
    if (end < 0) {
        partial_ = data;
        return;
    }
    partial_ = data.mid(end + 1);
    data.truncate(end);
    QStringList lines = QString::fromUtf8(data).split(QLatin1Char('\n'));
    for (QString& line : lines)
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    QScrollBar* bar = view_->verticalScrollBar();
    // Asked before the append, which can raise the maximum. A reader who has scrolled up stays
    // where they are.
    const bool atEnd = bar->value() == bar->maximum();
    view_->appendPlainText(lines.join(QLatin1Char('\n')));
    if (atEnd) bar->setValue(bar->maximum());
}

}  // namespace ravonel::panel
