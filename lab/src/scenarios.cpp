#include "scenarios.h"

namespace lab {

std::optional<nlohmann::json> builtinScenario(const std::string& name) {
    if (name == "empty") {
        return nlohmann::json{{"settings", nlohmann::json::object()}, {"devices", nlohmann::json::array()}};
    }
    if (name == "scsi") {
        // The SCSI side alone: a fixed disk, a CD-ROM drive and two readers of the SCSI family,
        // one running its firmware and one stuck in its boot loader. The PC most tests start from.
        return nlohmann::json{{"settings", nlohmann::json::object()},
                              {"devices", nlohmann::json::array({
                                              {{"kind", "disk"}, {"id", "disk-1"}, {"drive", "C"}},
                                              {{"kind", "cdrom"}, {"id", "cdrom-1"}, {"drive", "D"}},
                                              {{"kind", "scsi-reader"}, {"id", "scsi-reader-1"}, {"drive", "E"}},
                                              {{"kind", "scsi-reader"},
                                               {"id", "scsi-reader-2"},
                                               {"drive", "F"},
                                               {"mode", "upgrade"}},
                                          })}};
    }
    if (name == "default") {
        // The PC an operator would typically have: Windows XP SP3, the language taken from LANG,
        // a writable system drive, a fixed disk and a CD-ROM drive on its SCSI side, and every
        // kind of card reader Zelfin updates. On the SCSI side two readers of the SCSI family, one
        // running its firmware and one stuck in its boot loader. On USB, behind the EHCI
        // controller: an external hub with Tarn readers on their own driver, on the generic
        // mass-storage driver, behind the composite-device driver and one waiting in its boot
        // loader; a second hub with a KV7 reader of each programming kind and the reader of
        // product type 16 with its Quoll unit; a Plex monitor with two modules; a KRD50N unit with
        // its three readers. The Tarn DFU package was installed on this PC before (its service is
        // registered), so that the reader waiting in its boot loader has its driver.
        const auto tarn = [](const char* kind, const char* id, const char* hub, int port) {
            return nlohmann::json{{"kind", kind}, {"id", id}, {"hub", hub}, {"port", port}};
        };
        auto with = [](nlohmann::json entry, const nlohmann::json& more) {
            entry.update(more);
            return entry;
        };
        const char* const service = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\TARNDFU";
        return nlohmann::json{
            {"settings", nlohmann::json::object()},
            {"devices",
             nlohmann::json::array({
                 {{"kind", "disk"}, {"id", "disk-1"}, {"drive", "C"}},
                 {{"kind", "cdrom"}, {"id", "cdrom-1"}, {"drive", "D"}},
                 {{"kind", "scsi-reader"}, {"id", "scsi-reader-1"}, {"drive", "E"}},
                 {{"kind", "scsi-reader"}, {"id", "scsi-reader-2"}, {"drive", "F"}, {"mode", "upgrade"}},
                 {{"kind", "usb-hub"}, {"id", "usb-hub-1"}, {"port", 1}},
                 with(tarn("tarn-reader", "tarn-own", "usb-hub-1", 1), {{"drive", "G"}, {"serial", "12345678"}, {"version", "1.05"}}),
                 with(tarn("tarn-reader", "tarn-usbstor", "usb-hub-1", 2),
                      {{"drive", "H"}, {"driver", "usbstor"}, {"dfu-type", 3}, {"serial", "00C0FFEE"}}),
                 with(tarn("tarn-reader", "tarn-composite", "usb-hub-1", 3),
                      {{"drive", "I"}, {"driver", "composite"}, {"serial-string", "QX0042AB17C9"}}),
                 with(tarn("tarn-reader", "tarn-waiting", "usb-hub-1", 4),
                      {{"drive", "none"}, {"mode", "upgrade"}, {"dfu-type", 5}, {"serial", "00051234"}}),
                 {{"kind", "usb-hub"}, {"id", "usb-hub-2"}, {"port", 2}},
                 with(tarn("kv7-reader", "kv7-control", "usb-hub-2", 1), {{"drive", "J"}, {"dfu-type", 7}, {"serial", "00AB0007"}}),
                 with(tarn("kv7-reader", "kv7-scsi", "usb-hub-2", 2),
                      {{"drive", "K"}, {"dfu-type", 9}, {"driver", "usbstor"}, {"serial", "00AB0009"}}),
                 with(tarn("quoll-reader", "quoll-reader", "usb-hub-2", 3), {{"drive", "Q"}, {"dfu-type", 2}, {"serial", "00160016"}}),
                 {{"kind", "plex-monitor"}, {"id", "plex-monitor"}, {"port", 3}, {"serial", "00500000"}},
                 {{"kind", "plex-module"}, {"id", "plex-module-1"}, {"monitor", "plex-monitor"}, {"slot", 1}, {"drive", "N"},
                  {"serial", "00500001"}},
                 {{"kind", "plex-module"}, {"id", "plex-module-2"}, {"monitor", "plex-monitor"}, {"slot", 2}, {"drive", "O"},
                  {"serial", "00500002"}},
                 {{"kind", "krd50n"}, {"id", "krd50n"}, {"port", 4}},
             })},
            {"registry",
             nlohmann::json::array({
                 {{"key", service}, {"name", "Type"}, {"type", "REG_DWORD"}, {"value", 1}},
                 {{"key", service}, {"name", "Start"}, {"type", "REG_DWORD"}, {"value", 3}},
                 {{"key", service}, {"name", "ErrorControl"}, {"type", "REG_DWORD"}, {"value", 1}},
                 {{"key", service}, {"name", "ImagePath"}, {"type", "REG_EXPAND_SZ"}, {"value", "system32\\DRIVERS\\TARNDFU.SYS"}},
             })}};
    }
    return std::nullopt;
}

}  // namespace lab
