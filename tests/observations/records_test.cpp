/*
 * Checks that a copied ObservationSet holds its own strings, and that the optical accessors of a
 * WorkingObservation go by its kind. The accessors sigma(), sigma_corr() and dec() throw
 * InternalFault on the radar kinds tried, while sigma() gives a pair for OpticalWithSigmas and
 * nothing for the default kind.
 */
#include "observations/records.h"

#include <gtest/gtest.h>

#include "text/fault.h"

namespace korvanis::observations {
namespace {

TEST(ObservationRecords, CopiesOwnTheirTexts) {
  ObservationSet set;
  OpticalObservation o;
  o.perm_id = "433";
  o.stn = "568";
  o.obs_time = "2024-01-01T00:00:00.000Z";
  set.optical.push_back(o);
  RadarObservation r;
  r.kind = RadarKind::Doppler;
  r.trx = "-14";
  r.rcv = "-14";
  set.radar.push_back(r);

  ObservationSet copy = set;
  // Changes both a string held in an optional and a plain one, since either could share storage
  // with the copy.
  set.optical[0].perm_id->assign("1");
  set.radar[0].trx.assign("251");
  EXPECT_EQ(*copy.optical[0].perm_id, "433");
  EXPECT_EQ(copy.radar[0].trx, "-14");
  EXPECT_NE(copy, set);
}

TEST(WorkingObservation, OpticalAccessorsFaultOnRadar) {
  WorkingObservation radar;
  radar.kind = ObservationKind::RadarDoppler;
  try {
    (void)radar.sigma();
    FAIL() << "no fault";
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "sigma() is optical-only; called on a radar Doppler observation");
  }
  radar.kind = ObservationKind::RadarDelay;
  try {
    (void)radar.sigma_corr();
    FAIL() << "no fault";
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "sigma_corr() is optical-only; called on a radar delay observation");
  }
  try {
    (void)radar.dec();
    FAIL() << "no fault";
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "dec() is optical-only; called on a radar delay observation");
  }
}

TEST(WorkingObservation, SigmasOnlyOfTheSecondKind) {
  WorkingObservation o;
  o.sigma_ra_arcsec = 0.3;
  o.sigma_dec_arcsec = 0.4;
  // The sigma fields are already filled in, yet sigma() is empty: the kind decides, not the
  // fields.
  EXPECT_FALSE(o.sigma().has_value());
  o.kind = ObservationKind::OpticalWithSigmas;
  ASSERT_TRUE(o.sigma().has_value());
  EXPECT_EQ(*o.sigma(), std::pair(0.3, 0.4));
  EXPECT_FALSE(o.sigma_corr().has_value());
}

}  // namespace
}  // namespace korvanis::observations
