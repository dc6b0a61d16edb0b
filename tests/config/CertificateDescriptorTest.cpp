/*
 * Checks the certificate descriptor and the sample operation of settings records. A fresh
 * descriptor is empty, and clear empties every field except extraJson while keeping the vectors'
 * storage and leaving earlier copies untouched. For settings records, some fillSample overrides
 * set their own values and leave isSample false, while the base operation only marks the record as
 * a sample.
 */
#include <gtest/gtest.h>

#include "config/CertificateDescriptor.h"
#include "config/ProcessSettings.h"

using namespace ConfigurationObjects;

namespace {

// extraJson is left out because clear keeps it; the tests check it separately.
bool isEmpty(const CertificateDescriptor& d)
{
    return d.subject.empty() && d.issuer.empty() && !d.selfSigned && d.version == 0 && d.notBefore.empty() &&
           d.notAfter.empty() && d.serial.empty() && d.fingerprint.empty() && d.subjectElements.empty() &&
           d.issuerElements.empty() && d.certificatePem.empty() && d.publicKeyPem.empty();
}

TEST(CertificateDescriptor, FreshIsEmpty)
{
    CertificateDescriptor d;
    EXPECT_TRUE(isEmpty(d));
    EXPECT_TRUE(d.extraJson.is_null());
    EXPECT_FALSE(d.isSample());
}

TEST(CertificateDescriptor, ClearEmptiesAFilledDescriptorButKeepsTheBase)
{
    CertificateDescriptor d;
    d.subject = "/CN=a";
    d.issuer = "/CN=ca";
    d.selfSigned = true;
    d.version = 3;
    d.notBefore = "Jan  1 00:00:00 2026 GMT";
    d.notAfter = "Jan  1 00:00:00 2027 GMT";
    d.serial = "01:02";
    d.fingerprint = "AA:BB";
    d.subjectElements.emplace_back("CN", "a");
    d.issuerElements.emplace_back("CN", "ca");
    d.certificatePem = "pem";
    d.publicKeyPem = "key";
    d.extraJson = 1;
    // Capacity is recorded before clear to show that clear empties the vectors without releasing
    // their storage.
    const auto capacity = d.subjectElements.capacity();

    // The copy is taken before clear and still holds its values afterwards, so it shares nothing
    // with the original.
    CertificateDescriptor copy = d;
    EXPECT_EQ(copy.subjectElements.at(0).value, "a");

    d.clear();
    EXPECT_TRUE(isEmpty(d));
    EXPECT_EQ(d.extraJson, 1);
    EXPECT_EQ(d.subjectElements.capacity(), capacity);  // storage kept
    EXPECT_EQ(copy.subject, "/CN=a");
}

TEST(RecordBase, FillSampleOverrides)
{
    WatchdogSettings w;
    // 1 is not the sample value, so the override's write of 5000 can be seen.
    w.intervalMs = 1;
    w.fillSample();
    EXPECT_EQ(w.intervalMs, 5000);
    EXPECT_FALSE(w.isSample());

    TuningSettings t;
    t.maxPooledBufferMb = 9;
    t.fillSample();
    EXPECT_EQ(t.maxPooledBufferMb, 0u);

    PacketCapturer p;  // the base operation marks a sample
    p.fillSample();
    EXPECT_TRUE(p.isSample());
    EXPECT_EQ(p.describe(), "");
}

}  // namespace
