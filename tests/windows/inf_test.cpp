// windows/comx.inf against the driver it installs: every section it names exists, the service it
// adds is the driver's, the file it copies is the image the real-target build makes, the device it
// matches is the handset the emulated machine plugs in, and it leaves the driver's parameters to
// the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "emu/handset/handset_descriptors.h"
#include "tests/driver/driver_harness.h"

namespace {

// One line of a section: the key left of '=' (empty for a bare line) and the comma-separated
// values, each trimmed.
struct InfLine {
    std::string key;
    std::vector<std::string> values;
};

using InfSections = std::map<std::string, std::vector<InfLine>>;  // by lower-case section name

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::vector<std::string> SplitValues(const std::string& text) {
    std::vector<std::string> values;
    std::string value;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            values.push_back(Trim(value));
            value.clear();
        } else {
            value += c;
        }
    }
    values.push_back(Trim(value));
    return values;
}

InfSections ReadInf(const std::string& path) {
    InfSections sections;
    std::ifstream in(path);
    std::vector<InfLine>* section = nullptr;
    for (std::string raw; std::getline(in, raw);) {
        std::string line = Trim(raw.substr(0, raw.find(';')));
        if (line.empty()) continue;
        if (line.front() == '[') {
            section = &sections[Lower(Trim(line.substr(1, line.find(']') - 1)))];
            continue;
        }
        if (section == nullptr) continue;
        const auto equals = line.find('=');
        InfLine entry;
        if (equals == std::string::npos) {
            entry.values = SplitValues(line);
        } else {
            entry.key = Trim(line.substr(0, equals));
            entry.values = SplitValues(line.substr(equals + 1));
        }
        section->push_back(entry);
    }
    return sections;
}

class InfTest : public ::testing::Test {
protected:
    void SetUp() override {
        inf = ReadInf(COMX_INF_PATH);
        ASSERT_TRUE(inf.count("version")) << "cannot read " << COMX_INF_PATH;
    }

    // The section, which must exist.
    const std::vector<InfLine>& Section(const std::string& name) {
        auto found = inf.find(Lower(name));
        if (found == inf.end()) {
            ADD_FAILURE() << "the INF names section [" << name << "] but has none";
            return empty;
        }
        return found->second;
    }

    std::vector<std::string> Values(const std::string& section, const std::string& key) {
        for (const InfLine& line : Section(section)) {
            if (Lower(line.key) == Lower(key)) return line.values;
        }
        return {};
    }

    // The install sections the models name, with the NTx86 decoration Windows looks for first.
    std::vector<std::string> InstallSections() {
        std::vector<std::string> installs;
        for (const InfLine& manufacturer : Section("Manufacturer")) {
            const std::string models = manufacturer.values.at(0) + "." + manufacturer.values.at(1);
            for (const InfLine& model : Section(models)) installs.push_back(model.values.at(0) + ".NTx86");
        }
        return installs;
    }

    InfSections inf;
    std::vector<InfLine> empty;
};

TEST_F(InfTest, IsAPortsClassInfForTheNtX86Platform) {
    EXPECT_EQ(Values("Version", "Signature"), std::vector<std::string>{"\"$Windows NT$\""});
    EXPECT_EQ(Values("Version", "Class"), std::vector<std::string>{"Ports"});
    EXPECT_EQ(Lower(Values("Version", "ClassGuid").at(0)), "{4d36e978-e325-11ce-bfc1-08002be10318}");
    EXPECT_FALSE(Values("Version", "DriverVer").empty());
    for (const InfLine& manufacturer : Section("Manufacturer")) {
        ASSERT_EQ(manufacturer.values.size(), 2u);
        EXPECT_EQ(manufacturer.values[1], "NTx86");
    }
}

TEST_F(InfTest, MatchesTheHandsetByItsDeviceClass) {
    const auto device = emu::handset::BuildHandsetDescriptors({}).device;
    char classId[32], subclassId[48];
    std::snprintf(classId, sizeof classId, "usb\\class_%02x", device.at(4));
    std::snprintf(subclassId, sizeof subclassId, "%s&subclass_%02x", classId, device.at(5));

    std::vector<std::string> ids;
    for (const InfLine& manufacturer : Section("Manufacturer")) {
        for (const InfLine& model : Section(manufacturer.values.at(0) + "." + manufacturer.values.at(1))) {
            ASSERT_GE(model.values.size(), 2u);
            for (size_t i = 1; i < model.values.size(); ++i) ids.push_back(Lower(model.values[i]));
        }
    }
    EXPECT_NE(std::find(ids.begin(), ids.end(), classId), ids.end()) << classId;
    EXPECT_NE(std::find(ids.begin(), ids.end(), subclassId), ids.end()) << subclassId;
}

TEST_F(InfTest, AddsTheDriversServiceAsTheFunctionDriverAndCopiesItsImage) {
    const std::string serviceKey(std::begin(ServiceKey), std::end(ServiceKey) - 1);
    const std::string serviceName = serviceKey.substr(serviceKey.rfind('\\') + 1);
    const std::string image = COMX_DRIVER_IMAGE;
    ASSERT_EQ(Lower(serviceName) + ".sys", Lower(image));

    const auto installs = InstallSections();
    ASSERT_FALSE(installs.empty());
    for (const std::string& install : installs) {
        SCOPED_TRACE(install);
        const auto service = Values(install + ".Services", "AddService");
        ASSERT_EQ(service.size(), 3u);
        EXPECT_EQ(service[0], serviceName);
        EXPECT_EQ(std::stoul(service[1], nullptr, 0) & 0x2, 0x2u) << "SPSVCINST_ASSOCSERVICE: the function driver";
        EXPECT_EQ(Values(service[2], "ServiceType"), std::vector<std::string>{"1"});  // kernel driver
        EXPECT_EQ(Values(service[2], "StartType"), std::vector<std::string>{"3"});    // on demand (Plug and Play)
        EXPECT_EQ(Lower(Values(service[2], "ServiceBinary").at(0)), "%12%\\" + Lower(image));

        std::vector<std::string> copied;
        for (const std::string& files : Values(install, "CopyFiles")) {
            for (const InfLine& line : Section(files)) copied.push_back(Lower(line.values.at(0)));
        }
        EXPECT_EQ(copied, std::vector<std::string>{Lower(image)});
    }
    const auto disks = Values("SourceDisksFiles", image);
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_FALSE(Values("SourceDisksNames", disks[0]).empty()) << "disk " << disks[0];
    EXPECT_EQ(Values("DestinationDirs", "DefaultDestDir"), std::vector<std::string>{"12"});  // drivers folder
}

// The driver writes the defaults of its five parameters under its service key at its first load;
// an INF that wrote them too would overrule the driver's own first-load rule.
TEST_F(InfTest, WritesNothingUnderTheServiceKey) {
    const char* parameters[] = {"ForceFifoEnable", "RxFIFO", "TxFIFO", "PermitShare", "LogFifo"};
    for (const std::string& install : InstallSections()) {
        const auto service = Values(install + ".Services", "AddService");
        ASSERT_EQ(service.size(), 3u);
        EXPECT_TRUE(Values(service[2], "AddReg").empty());
        for (const std::string& addReg : Values(install, "AddReg")) {
            for (const InfLine& line : Section(addReg)) {
                EXPECT_EQ(line.values.at(0), "HKR") << "only the device's own key";
                for (const char* parameter : parameters) EXPECT_NE(Lower(line.values.at(2)), Lower(parameter));
            }
        }
    }
}

}  // namespace
