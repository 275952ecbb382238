/* bench_ctl_requests: control requests per second over the station's control socket, and the
 * latency of many clients at once, beside the same figures for a bare Unix-socket echo server
 * measured in the same run (the ceiling of the transport: one connection per request, as the
 * control protocol has it).
 *
 *   bench_ctl_requests [--seconds S] [--clients N] [--rate R] [--daqhost PATH] [--modules DIR]
 *
 * It starts a station (`daqhost`) on a fresh station file in a temporary folder and asks it
 *   <get node="DAQ.Bright.lighting" path="/cntr/st/status" user="root"/>
 * over and over:
 *   - throughput: 1, 8 and 64 client threads, each connecting, sending, reading the reply to its
 *     end and closing, back to back, for S seconds (default 2);
 *   - latency: N clients (default 2000), each sending one request every N/R seconds (R requests
 *     per second in all, default 20000) at its own phase, for S seconds; p50, p99 and the worst;
 *     then the same N clients sending back to back (the latency is then mostly waiting in line).
 * A reply that is not rez="0" (for the echo: not the request itself) counts as an error. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef DAQHOST
#define DAQHOST "daqhost"
#endif
#ifndef MODULE_DIR
#define MODULE_DIR "modules"
#endif

static const char kRequest[] = "<get node=\"DAQ.Bright.lighting\" path=\"/cntr/st/status\" user=\"root\"/>";

static double nowSec(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* ---- one request ---- */

struct Target {
    struct sockaddr_un addr;
    int echo; /* the reply must be the request itself, else must hold rez="0" */
};

/* Connects, sends the request, reads the reply to its end. 1 when the reply is right. */
static int request(const struct Target* t) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    if (connect(fd, (const struct sockaddr*)&t->addr, sizeof(t->addr)) != 0) {
        close(fd);
        return 0;
    }
    size_t len = sizeof(kRequest) - 1, off = 0;
    while (off < len) {
        ssize_t n = send(fd, kRequest + off, len - off, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return 0;
        }
        off += (size_t)n;
    }
    shutdown(fd, SHUT_WR);
    char buf[4096];
    size_t got = 0;
    for (;;) {
        ssize_t n = recv(fd, buf + got, sizeof(buf) - 1 - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
        if (got == sizeof(buf) - 1) break;
    }
    close(fd);
    buf[got] = 0;
    if (t->echo) return got == len && memcmp(buf, kRequest, len) == 0;
    return strstr(buf, "rez=\"0\"") != NULL;
}

/* ---- the echo server: acceptor threads that read to the end and write it back ---- */

struct Echo {
    int fd;
    atomic_int stop;
};

static void* echoThread(void* arg) {
    struct Echo* e = arg;
    char buf[65536];
    while (!atomic_load(&e->stop)) {
        int c = accept4(e->fd, NULL, NULL, SOCK_CLOEXEC);
        if (c < 0) continue;
        size_t got = 0;
        for (;;) {
            ssize_t n = recv(c, buf + got, sizeof(buf) - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || (got += (size_t)n) == sizeof(buf)) break;
        }
        size_t off = 0;
        while (off < got) {
            ssize_t n = send(c, buf + off, got - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += (size_t)n;
        }
        close(c);
    }
    return NULL;
}

/* ---- throughput: back-to-back requests ---- */

struct Loop {
    const struct Target* t;
    double until;
    long ok, bad;
};

static void* loopThread(void* arg) {
    struct Loop* l = arg;
    while (nowSec() < l->until) {
        if (request(l->t))
            l->ok++;
        else
            l->bad++;
    }
    return NULL;
}

static pthread_attr_t gSmallStack;

static double throughput(const struct Target* t, int conns, double seconds, long* bad) {
    pthread_t* th = calloc((size_t)conns, sizeof(*th));
    struct Loop* ls = calloc((size_t)conns, sizeof(*ls));
    double t0 = nowSec();
    for (int i = 0; i < conns; i++) {
        ls[i].t = t;
        ls[i].until = t0 + seconds;
        pthread_create(&th[i], &gSmallStack, loopThread, &ls[i]);
    }
    long ok = 0;
    *bad = 0;
    for (int i = 0; i < conns; i++) {
        pthread_join(th[i], NULL);
        ok += ls[i].ok;
        *bad += ls[i].bad;
    }
    double rate = ok / (nowSec() - t0);
    free(th);
    free(ls);
    return rate;
}

/* ---- latency: many paced clients ---- */

struct Paced {
    const struct Target* t;
    double start, until, period;
    double* lat; /* latencies in seconds */
    int nlat, cap;
    long bad;
};

static void sleepUntil(double when) {
    double d = when - nowSec();
    if (d <= 0) return;
    struct timespec ts = {(time_t)d, (long)((d - (time_t)d) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static void* pacedThread(void* arg) {
    struct Paced* p = arg;
    /* A period of 0: back to back, until the end. */
    for (double next = p->start; next < p->until && (p->period > 0 || nowSec() < p->until);
         next += p->period) {
        sleepUntil(next);
        double t0 = nowSec();
        int ok = request(p->t);
        double d = nowSec() - t0;
        if (!ok) {
            p->bad++;
            continue;
        }
        if (p->nlat == p->cap) {
            p->cap = p->cap ? p->cap * 2 : 64;
            p->lat = realloc(p->lat, (size_t)p->cap * sizeof(double));
        }
        p->lat[p->nlat++] = d;
    }
    return NULL;
}

static int cmpDouble(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

static void latency(const struct Target* t, int clients, double rate, double seconds, const char* name) {
    pthread_t* th = calloc((size_t)clients, sizeof(*th));
    struct Paced* ps = calloc((size_t)clients, sizeof(*ps));
    double period = rate > 0 ? clients / rate : 0, t0 = nowSec() + 0.2;
    unsigned seed = 12345;
    int started = 0;
    for (int i = 0; i < clients; i++) {
        ps[i].t = t;
        ps[i].period = period;
        ps[i].start = t0 + period * (rand_r(&seed) / (RAND_MAX + 1.0));
        ps[i].until = t0 + seconds;
        if (pthread_create(&th[i], &gSmallStack, pacedThread, &ps[i]) != 0) break;
        started++;
    }
    long n = 0, bad = 0;
    for (int i = 0; i < started; i++) {
        pthread_join(th[i], NULL);
        n += ps[i].nlat;
        bad += ps[i].bad;
    }
    double* all = malloc((size_t)(n ? n : 1) * sizeof(double));
    long k = 0;
    for (int i = 0; i < started; i++) {
        memcpy(all + k, ps[i].lat, (size_t)ps[i].nlat * sizeof(double));
        k += ps[i].nlat;
        free(ps[i].lat);
    }
    qsort(all, (size_t)n, sizeof(double), cmpDouble);
    char how[64];
    if (rate > 0)
        snprintf(how, sizeof(how), "at %6.0f req/s", rate);
    else
        snprintf(how, sizeof(how), "back to back");
    if (n)
        printf("%-8s %5d clients %s: %7ld replies, p50 %7.2f ms, p99 %7.2f ms, worst %7.2f ms, %ld errors\n",
               name, started, how, n, all[n / 2] * 1e3, all[(long)(n * 0.99)] * 1e3, all[n - 1] * 1e3, bad);
    else
        printf("%-8s %5d clients: no reply, %ld errors\n", name, started, bad);
    free(all);
    free(th);
    free(ps);
}

/* ---- the station ---- */

static int waitSocket(const char* path, pid_t pid) {
    for (int i = 0; i < 1000; i++) {
        struct stat st;
        if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) return 1;
        if (waitpid(pid, NULL, WNOHANG) == pid) return 0;
        usleep(10000);
    }
    return 0;
}

int main(int argc, char** argv) {
    double seconds = 2, rate = 20000;
    int clients = 2000;
    const char* daqhost = DAQHOST;
    const char* modules = MODULE_DIR;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = atof(argv[++i]);
        else if (!strcmp(argv[i], "--clients") && i + 1 < argc)
            clients = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--rate") && i + 1 < argc)
            rate = atof(argv[++i]);
        else if (!strcmp(argv[i], "--daqhost") && i + 1 < argc)
            daqhost = argv[++i];
        else if (!strcmp(argv[i], "--modules") && i + 1 < argc)
            modules = argv[++i];
        else {
            fprintf(stderr,
                    "usage: bench_ctl_requests [--seconds S] [--clients N] [--rate R] [--daqhost PATH] "
                    "[--modules DIR]\n");
            return 2;
        }
    }
    if (seconds <= 0 || clients <= 0 || rate <= 0) {
        fprintf(stderr, "bench_ctl_requests: --seconds, --clients and --rate must be positive\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    /* Many clients hold a descriptor each. */
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    pthread_attr_init(&gSmallStack);
    pthread_attr_setstacksize(&gSmallStack, 128 * 1024);

    char dir[] = "/tmp/bench-ctl-XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    char db[256], sock[256], echoPath[256];
    snprintf(db, sizeof(db), "%s/station.db", dir);
    snprintf(sock, sizeof(sock), "%s/station.sock", dir);
    snprintf(echoPath, sizeof(echoPath), "%s/echo.sock", dir);

    /* The echo server: as many acceptor threads as the station has processing threads at most. */
    struct Target echo = {.echo = 1};
    echo.addr.sun_family = AF_UNIX;
    strcpy(echo.addr.sun_path, echoPath);
    struct Echo e = {.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (e.fd < 0 || bind(e.fd, (struct sockaddr*)&echo.addr, sizeof(echo.addr)) != 0 ||
        listen(e.fd, 4096) != 0) {
        perror("echo socket");
        return 1;
    }
    enum { kEchoThreads = 8 };
    pthread_t eth[kEchoThreads];
    for (int i = 0; i < kEchoThreads; i++) pthread_create(&eth[i], NULL, echoThread, &e);

    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(daqhost, daqhost, "--station", db, "--socket", sock, "--modules", modules, "--save-period", "0",
              "--log-level", "4", (char*)NULL);
        _exit(127);
    }
    if (pid < 0 || !waitSocket(sock, pid)) {
        fprintf(stderr, "bench_ctl_requests: the station (%s) did not open its socket\n", daqhost);
        return 1;
    }
    struct Target station = {.echo = 0};
    station.addr.sun_family = AF_UNIX;
    strcpy(station.addr.sun_path, sock);
    if (!request(&station)) {
        fprintf(stderr, "bench_ctl_requests: the station does not answer the request %s\n", kRequest);
        kill(pid, SIGTERM);
        return 1;
    }

    printf("Control requests over the socket, one connection per request (%g s per figure):\n", seconds);
    const int conns[] = {1, 8, 64};
    for (size_t i = 0; i < sizeof(conns) / sizeof(conns[0]); i++) {
        long badE, badS;
        double re = throughput(&echo, conns[i], seconds, &badE);
        double rs = throughput(&station, conns[i], seconds, &badS);
        printf("%3d connections: station %8.0f req/s (%ld errors)   echo ceiling %8.0f req/s (%ld errors)\n",
               conns[i], rs, badS, re, badE);
    }
    latency(&station, clients, rate, seconds, "station");
    latency(&echo, clients, rate, seconds, "echo");
    latency(&station, clients, 0, seconds, "station");
    latency(&echo, clients, 0, seconds, "echo");

    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    atomic_store(&e.stop, 1);
    shutdown(e.fd, SHUT_RDWR);
    close(e.fd);
    for (int i = 0; i < kEchoThreads; i++) pthread_join(eth[i], NULL);
    char rm[300];
    snprintf(rm, sizeof(rm), "rm -rf '%s'", dir);
    if (system(rm) != 0) fprintf(stderr, "bench_ctl_requests: %s left behind\n", dir);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
