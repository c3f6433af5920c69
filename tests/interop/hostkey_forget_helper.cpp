// What the "删除旧密钥并重新连接" button does, as a process of its own, so that a test can
// press it in two processes at once: connect; on a changed host key remove that host's old
// records from the file the error names and run the same command once more.
//
//   hostkey_forget_helper KNOWN_HOSTS HOST PORT USER COMMAND   (password on standard input)
// After the changed key is seen it waits for a line on standard input (the press).
// Exit 0 when the retried call completed, 1 otherwise; one line on standard output per step.

#include <cstdio>
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <QTimer>

#include "known_hosts_store.h"
#include "remote_command.h"
#include "ssh_errors.h"

namespace {

using namespace sshclock;

QCoro::Task<std::optional<QString>> yield(QString password) {
    co_return password;
}

QCoro::Task<int> run(QStringList args, QString password) {
    RemoteCommandOptions options;
    options.knownHostsPath = args[0];
    options.debug = options.trace = false;
    PasswordSource source = [password] { return yield(password); };
    const qint64 port = args[2].toLongLong();
    std::optional<ssh::HostKeyChange> change;
    try {
        co_await runRemoteCommand(args[1], port, args[3], source, args[4], options);
        std::cout << "first call completed" << std::endl;
        co_return 0;
    } catch (const ssh::HostKeyChangedError& e) {
        change = e.change();
    } catch (const std::exception& e) {
        std::cout << "first call failed: " << e.what() << std::endl;
        co_return 1;
    }
    std::cout << "changed key, recorded on line " << change->line << std::endl;
    // The dialog is up: wait for the press (a line on standard input).
    std::string press;
    std::getline(std::cin, press);
    ssh::KnownHostsStore store(QString::fromStdString(change->knownHostsFile));
    const ssh::ForgetResult forgot = co_await store.trustHostKey(
        QString::fromStdString(change->host), change->port, change->presentedKey);
    if (!forgot.done) {
        std::cout << "forget failed: " << forgot.detail << std::endl;
        co_return 1;
    }
    std::cout << "removed " << forgot.removedLines.size() << std::endl;
    try {
        co_await runRemoteCommand(args[1], port, args[3], source, args[4], options);
        std::cout << "retry completed" << std::endl;
        co_return 0;
    } catch (const std::exception& e) {
        std::cout << "retry failed: " << e.what() << std::endl;
        co_return 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() != 5) {
        std::cerr << "usage: hostkey_forget_helper KNOWN_HOSTS HOST PORT USER COMMAND\n";
        return 2;
    }
    std::string password;
    std::getline(std::cin, password);
    int code = 1;
    QTimer::singleShot(0, [&] {
        [](QStringList a, QString pw, int& out) -> QCoro::Task<void> {
            out = co_await run(std::move(a), std::move(pw));
            QCoreApplication::quit();
        }(args, QString::fromStdString(password), code);
    });
    app.exec();
    return code;
}
