// Streams pictures through the C++ API and prints a line for each: its time,
// the sensor's ambient, the coldest, centre and hottest pixel, and what the
// stream has dropped or retried so far.
//
//   thermal_stream [bus] [address] [pictures] [refresh-rate code]
//                  (default: bus 1, 0x33, 5 pictures, the sensor's rate)
#include <qir7311/camera.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

int main(int argc, char **argv) {
    const int bus = argc > 1 ? std::atoi(argv[1]) : 1;
    const auto address =
        static_cast<uint8_t>(argc > 2 ? std::strtol(argv[2], nullptr, 0) : qir7311::kDefaultAddress);
    const int wanted = argc > 3 ? std::atoi(argv[3]) : 5;
    try {
        qir7311::Camera camera(bus, address);
        if (argc > 4) {
            camera.set_refresh_rate(std::atoi(argv[4]));
        }
        std::printf("%s, %g Hz, emissivity %.2f\n", camera.device().c_str(), camera.refresh_rate_hz(),
                    static_cast<double>(camera.emissivity()));
        int taken = 0;
        auto stream = camera.stream();
        for (const qir7311::Picture &picture : stream) {
            const auto [coldest, hottest] =
                std::minmax_element(picture.temperatures.begin(), picture.temperatures.end());
            const std::time_t seconds = std::chrono::system_clock::to_time_t(picture.time);
            char when[16];
            std::strftime(when, sizeof when, "%H:%M:%S", std::localtime(&seconds));
            const auto counts = stream.counts();
            std::printf("%s frame %llu: ambient %.2f C, min %.2f C, centre %.2f C, max %.2f C "
                        "(dropped %llu, overtaken %llu, failed %llu)\n",
                        when, static_cast<unsigned long long>(picture.frame),
                        static_cast<double>(picture.ambient), static_cast<double>(*coldest),
                        static_cast<double>(picture.at(12, 16)), static_cast<double>(*hottest),
                        static_cast<unsigned long long>(counts.dropped),
                        static_cast<unsigned long long>(counts.overtaken),
                        static_cast<unsigned long long>(counts.failed));
            if (++taken == wanted) {
                break;
            }
        }
        return 0;
    } catch (const qir7311::Error &error) {
        std::fprintf(stderr, "thermal_stream: %s (status %d)\n", error.what(), error.code());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "thermal_stream: %s\n", error.what());
    }
    return 1;
}
