"""The five web queries through the module, answered by the loopback HTTPS
server of the engine's own client tests (tests/support/https_server.py). The
engine is the test copy whose clients the environment points at that server
(support/web_redirect.cpp), loaded in a fresh interpreter that never calls
_initialize. Answers follow the services' public layouts."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

SERVER = os.path.join(os.path.dirname(__file__), "..", "..", "support", "https_server.py")

HORIZONS = ("*****\\nTarget body name: 433 Eros (A898 PA)     {source: JPL#659}\\n$$SOE\\n"
            " 2460000.500000000, , , 120.5, -10.25, 36.0, -7.2, 11.2, 0.3, 1.5, 0.1, 0.8, -5.5, 6.65, 110.0, /T, 30.0,"
            "\\n$$EOE\\n")
VECTORS = ("$$SOE\\n2460000.500000000 = A.D. 2023-Feb-25 00:00:00.0000 TDB \\n"
           " X = 1.0E+00 Y = 2.0E+00 Z = 3.0E+00\\n VX= 4.0E-03 VY= 5.0E-03 VZ= 6.0E-03\\n$$EOE\\n")
MPC = ('[{"ADES_DF":[{"permid":"1566","obstime":"2015-06-13T01:00:00.000Z","stn":"F51","ra":"12.5","dec":"-3.25",'
       '"rmsra":"0.1","rmsdec":"nan","mode":"CCD","nstars":12}]}]')
RADAR = ('{"signature":{"version":"1.0"},"count":"1","fields":["des","epoch","value","sigma","units","freq","rcvr",'
         '"xmit","bp"],"data":[["1566","2015-06-13 01:00:00","123456789.5","0.5","us","8560","-14","-14","C"]]}')
# A 7x7 covariance of the six elements and A2, at the solution's epoch.
SBDB = """{"object":{"fullname":" 2P/Encke "},
  "orbit":{"orbit_id":"K242/3","epoch":"2460600.5",
    "elements":[{"name":"e","value":"0.848"},{"name":"q","value":"0.339"},{"name":"tp","value":"2460200.25"},
                {"name":"om","value":"334.2"},{"name":"w","value":"187.3"},{"name":"i","value":"11.35"}],
    "model_pars":[{"name":"A2","value":"-2.5E-10","sigma":"1E-12","n":"1"}],
    "covariance":{"epoch":"2460600.5","labels":["e","q","tp","node","peri","i","A2"],
      "elements":[{"name":"e","value":"0.848"},{"name":"q","value":"0.339"},{"name":"tp","value":"2460200.25"},
                  {"name":"om","value":"334.2"},{"name":"w","value":"187.3"},{"name":"i","value":"11.35"}],
      "data":[[1,0.1,0.2,0.3,0.4,0.5,0.61],[0.1,2,0,0,0,0,0.62],[0.2,0,3,0,0,0,0.63],[0.3,0,0,4,0,0,0.64],
              [0.4,0,0,0,5,0,0.65],[0.5,0,0,0,0,6,0.66],[0.61,0.62,0.63,0.64,0.65,0.66,"7.5E-24"]]}},
  "phys_par":[{"name":"H","value":"14.4","sigma":"0.5"}]}"""


@pytest.fixture
def server(tmp_path):
    engine = os.environ.get("KORVANIS_TEST_WEB_ENGINE")
    if not engine:
        pytest.skip("the engine copy with redirected web clients is not built")
    root = tmp_path / "root"
    (root / "api").mkdir(parents=True)
    (root / "api" / "get-obs").write_text(MPC)
    (root / "sb_radar.api").write_text(RADAR)
    (root / "sbdb.api").write_text(SBDB)
    control = tmp_path / "control.json"
    control.write_text("{}")
    p = subprocess.Popen([sys.executable, SERVER, "--root", str(root), "--certdir", str(tmp_path), "--log",
                          str(tmp_path / "requests.log"), "--control", str(control), "--lifetime", "120"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    assert line.startswith("PORT "), line
    yield engine, root, f"https://127.0.0.1:{int(line.split()[1])}", str(tmp_path / "cert.pem"), tmp_path
    p.stdin.close()
    p.wait(timeout=30)


def run(engine, base, ca, code):
    env = dict(os.environ, KORVANIS_LIB=engine, KORVANIS_TEST_WEB_BASE=base, KORVANIS_TEST_WEB_CA=ca)
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                       timeout=120)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)


def test_queries_reach_the_dicts_and_an_a2_variance_survives_a_file(server):
    engine, root, base, ca, tmp = server
    (root / "api" / "horizons.api").write_text('{"result":"' + HORIZONS + '"}')
    out = run(engine, base, ca, f"""
        import json, numpy as np, _korvanis_rs as k
        h = k._query_horizons(["433"], "500", np.array([60000.0]))
        obs = k._query_observations(["1566"])
        radar = k._query_radar(["1566"])
        sb = k._query_sbdb(["2P"], cache_dir={str(tmp / "cache")!r})
        k._write_orbits_parquet({str(tmp / "sb.parquet")!r}, sb)
        back = k._read_orbits_parquet({str(tmp / "sb.parquet")!r})
        print(json.dumps({{
            "h": [h["orbit_id"], h["object_id"], float(h["ra"][0]), float(h["dec"][0]), len(h["epoch"])],
            "obs": [obs["perm_id"], obs["stn"], float(obs["ra"][0]), bool(np.isnan(obs["rms_dec"][0])),
                    int(obs["n_stars"][0]), "radar" in obs],
            "radar": [radar["observable"], float(radar["delay"][0]), radar["trx"], int(radar["com"][0])],
            "sb": [sb["orbit_ids"], sb["representation"], bool(sb["has_non_grav_cov"][0]),
                   float(sb["non_grav_cov"][0][1][1]), float(sb["a2"][0]), bool(sb["has_covariance"][0])],
            "back": [float(back["non_grav_cov"][0][1][1]), float(back["a2"][0])],
        }}))
    """)
    # The engine derives the sky position from the answer's columns (as its own client tests do, to 4 ulp).
    assert out["h"][1] == [""] and out["h"][4] == 1, out["h"]
    assert out["h"][2] == pytest.approx(120.5, rel=1e-15) and out["h"][3] == pytest.approx(-10.25, rel=1e-15)
    assert out["obs"] == [["1566"], ["F51"], 12.5, True, 12, False]
    # The service gives microseconds; the record holds seconds.
    assert out["radar"][0] == ["delay"] and out["radar"][2] == ["253"]  # DSS-14 as its station code
    assert out["radar"][1] == pytest.approx(123.4567895, rel=1e-15)
    assert out["sb"][1] == ["cometary"] and out["sb"][2] is True and out["sb"][5] is True
    # The service's A2 variance, in the A1-A3 block, and A2 itself: through the dict, a file and back.
    assert out["sb"][3] == 7.5e-24 and out["sb"][4] == -2.5e-10
    assert out["back"] == [7.5e-24, -2.5e-10]
    log = (tmp / "requests.log").read_text().splitlines()
    assert [line.split("?")[0].split(" {")[0] for line in log] == ["GET /api/horizons.api", "GET /api/get-obs", "GET /sb_radar.api",
                                                    "GET /sbdb.api"], log


def test_an_sbdb_covariance_at_another_epoch_is_said(server):
    engine, root, base, ca, tmp = server
    (root / "sbdb.api").write_text(SBDB.replace('"covariance":{"epoch":"2460600.5"', '"covariance":{"epoch":"2460500.5"'))
    out = run(engine, base, ca, """
        import json, warnings, _korvanis_rs as k
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            sb = k._query_sbdb(["2P"])
        print(json.dumps([[(w.category.__name__, str(w.message)) for w in caught], sb["epoch_mjd_tdb"].tolist()]))
    """)
    assert out[0] == [["UserWarning", "2P/Encke#K242/3: the covariance is given at JD 2460500.5, not at the "
                                      "orbit's JD 2460600.5; the state is the covariance's"]]
    assert out[1] == [60500.0]


def test_vectors_and_service_failures(server):
    engine, root, base, ca, tmp = server
    (root / "api" / "horizons.api").write_text('{"result":"' + VECTORS + '"}')
    (tmp / "control.json").write_text('{"/sbdb.api": {"status": 500}}')
    out = run(engine, base, ca, """
        import json, _korvanis_rs as k
        pos, vel = k._query_horizons_vectors("499", 60000.5)
        try:
            k._query_sbdb(["2P"])
            failure = None
        except RuntimeError as e:
            failure = str(e)
        print(json.dumps([list(pos), list(vel), failure]))
    """)
    assert out[0] == [1.0, 2.0, 3.0] and out[1] == [0.004, 0.005, 0.006]
    assert out[2].startswith("SBDB query failed: HTTP error: ") and out[2].endswith("(code -2)"), out[2]
