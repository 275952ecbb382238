// notify-listener SOCKET OUTFILE: the service manager's side of the notify socket, for the
// package test. Binds a datagram socket at SOCKET (writable by anyone: the station runs as its
// own user) and appends each datagram to OUTFILE as one line (its own line breaks as spaces),
// until SIGTERM.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: notify-listener SOCKET OUTFILE\n");
        return 2;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (strlen(argv[1]) >= sizeof(a.sun_path)) return 2;
    strcpy(a.sun_path, argv[1]);
    unlink(argv[1]);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || chmod(argv[1], 0666) != 0) {
        perror("notify-listener");
        return 1;
    }
    FILE* out = fopen(argv[2], "a");
    if (!out) return 1;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0) continue;
        std::string line(buf, size_t(n));
        for (char& c : line)
            if (c == '\n') c = ' ';
        fprintf(out, "%s\n", line.c_str());
        fflush(out);
    }
}
