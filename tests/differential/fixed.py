"""Documents whose answer is written here, checked before the seeded ones: both
readers must give exactly that answer, so a wrong reference fails the run as surely
as a wrong reader. Each is a number where a reader that keeps a fixed count of
digits or of exponent digits goes wrong."""


def game(gold=b"500", time=b"1"):
    return (b'{"activePlayer":{"summonerName":"me","currentGold":' + gold + b'},'
            b'"allPlayers":[{"summonerName":"me"},{"summonerName":"x"}],"gameData":{"gameTime":' + time + b'}}')


def snapshot(gold=b"500", time=b"1"):
    player = b'"team":"ally","champion":"","position":"","items":[]}'
    return (b'{"gameTime":' + time + b',"map":0,"gold":' + gold + b',"players":[{"self":true,' + player
            + b',{"self":false,' + player + b']}')


CASES = [
    ("gameTime 2^53+1 with 800 more zeros and e-800: halfway, so the even 2^53",
     game(time=b"9007199254740993" + b"0" * 800 + b"e-800"), snapshot(time=b"9007199254740992")),
    ("gameTime 1e309 as 1, 900 zeros and e-591: out of range",
     game(time=b"1" + b"0" * 900 + b"e-591"), b"game-data-unavailable"),
    ("currentGold 5e-324, the smallest subnormal, as 5, 800 zeros and e-1124",
     game(gold=b"5" + b"0" * 800 + b"e-1124"), snapshot(gold=b"5e-324")),
    ("gameTime 1 as 0., 99,999 zeros, 1 and the six-digit exponent e100000",
     game(time=b"0." + b"0" * 99999 + b"1e100000"), snapshot(time=b"1")),
]
