// What the detector health rules and the value quality marking cost: 800 emulated RTMS
// controllers of 8 zones each, one data message a second, run in simulated time (each simulated
// second wakes every task for one message and waits until all are done), once with the checks
// and once without them, in alternating blocks of the same run. The figure is the process's CPU
// per simulated second; the goal is at most 10 % more with the checks than without.
//
//   bench_rtms_quality [--quick]
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rtms_module.h"

namespace {

using namespace OSCADA;

double cpuSec() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + 1e-6 * (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const int controllers = 800, zones = 8;
    const int rounds = quick ? 2 : 5, seconds = quick ? 5 : 20;
    TSYS sys;
    Mess->setPrintLevel(7);
    Mess->setCapacity(1000);
    auto* tp = new RTMSMODULE::rtmsTpContr("bench");
    sys.daq().at().modAdd(tp);
    std::vector<RTMSMODULE::rtmsContr*> cs;
    for (int i = 0; i < controllers; i++) {
        std::string id = "c" + std::to_string(i);
        tp->add(id);
        auto& c = dynamic_cast<RTMSMODULE::rtmsContr&>(tp->at(id).at());
        c.cfg("EMULATION").setS("1:90:60:20:30");
        c.cfg("ZONES").setI(zones);
        c.cfg("MSPERIOD").setI(1);
        c.cfg("RESTART").setB(false);
        cs.push_back(&c);
    }
    TSYS::simClockStart(1704067200LL * 1000000);
    for (auto* c : cs) c->start();
    TSYS::simClockAdvance(0);
    TSYS::simClockAdvance(2000000);  // every controller has sent a message or two

    double cpu[2] = {0, 0};
    for (int r = 0; r < rounds; r++)
        for (int on = 0; on < 2; on++) {
            for (auto* c : cs) c->qualityChecks = on;
            TSYS::simClockAdvance(1000000);  // one second to settle into the mode
            double t0 = cpuSec();
            for (int s = 0; s < seconds; s++) TSYS::simClockAdvance(1000000);
            cpu[on] += cpuSec() - t0;
        }
    int n = rounds * seconds;
    double without = 1e3 * cpu[0] / n, with = 1e3 * cpu[1] / n;
    printf("RTMS health rules and quality marking, %d controllers x %d zones, 1 message/s (%s run)\n",
           controllers, zones, quick ? "quick" : "full");
    printf("   without the checks  %8.1f ms CPU per second of traffic\n", without);
    printf("   with the checks     %8.1f ms CPU per second of traffic\n", with);
    printf("   extra               %+8.1f %%   (ceiling: +10 %%)\n", 100 * (with - without) / without);
    for (auto* c : cs) c->stop();
    TSYS::simClockStop();
    return 0;
}
