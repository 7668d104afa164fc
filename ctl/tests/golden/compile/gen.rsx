mod page;

func Link(u string) string {
	return (<a href={u}>Go</a>)
}

func Body() string {
	return (<div class="d" hidden title="{x}"><p>Hi <b>x</b></p>{for u in users}<li>{u.Name}</li>{/for}{if ok}<i/>{else}<b/>{/if}<Card title="T" count={n} big/><Card/><Card {...rest}/><p>say "q"	\</p><hr/></div>)
}

func Img() string {
	return (<img src="a.png">)
}
