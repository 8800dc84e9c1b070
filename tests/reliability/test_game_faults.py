"""The game-fault soak, short: 1,000 polls over two cycles of every fault.
The full run is `tests/reliability/soak_game_faults.py --polls 10000`."""
import soak_game_faults


def test_every_game_fault_gets_its_status_and_leaves_nothing_behind(tmp_path, capsys):
    figures, problems = soak_game_faults.soak(1000, workdir=tmp_path)
    with capsys.disabled():
        print("\n" + "\n".join(f"  game-fault soak {k}: {v}" for k, v in figures.items()))
    assert problems == []
